// The desktop program itself (its signals, keying guard and start-up), with
// a hand for the test script: a line "tx" on standard input presses the TX
// button; standard output says "ready" once the window has started up and
// "tx on" / "tx off" as the button is pressed and released.

#include <QPushButton>
#include <QSocketNotifier>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "ui/MainWindow.h"
#include "ui/Program.h"

int main(int argc, char** argv) {
  QSocketNotifier* commands = nullptr;
  const int status = torva::runProgram(argc, argv, [&commands](torva::MainWindow& window) {
    auto* tx = window.findChild<QPushButton*>("tx");
    QObject::connect(tx, &QPushButton::toggled, [](bool on) {
      std::printf("tx %s\n", on ? "on" : "off");
      std::fflush(stdout);
    });
    commands = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &window);
    QObject::connect(commands, &QSocketNotifier::activated, [tx, commands] {
      char line[64];
      const ssize_t got = ::read(STDIN_FILENO, line, sizeof line - 1);
      if (got <= 0) {
        commands->setEnabled(false);
        return;
      }
      if (std::string(line, static_cast<std::size_t>(got)).find("tx") != std::string::npos) tx->click();
    });
    std::puts("ready");
    std::fflush(stdout);
  });
  return status;
}
