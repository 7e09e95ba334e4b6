// The desktop program itself with a hand for bench/desktop_bursts: each
// line on standard input names a button or command to press ("tx", "rxid",
// "txid", "analog", "record"); standard output says "ready" once the window
// has started up, and "text MS TEXT" each time the text line changes (MS:
// milliseconds since ready), so burst banners can be counted.

#include <QAction>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "ui/MainWindow.h"
#include "ui/Program.h"

namespace {

void press(torva::MainWindow& window, const std::string& name) {
  if (auto* button = window.findChild<QPushButton*>(name.c_str())) {
    button->click();
    return;
  }
  if (auto* action = window.findChild<QAction*>((name + "Command").c_str())) {
    action->trigger();
    return;
  }
  std::printf("unknown %s\n", name.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QSocketNotifier* commands = nullptr;
  QElapsedTimer clock;
  std::string pending;
  const int status = torva::runProgram(argc, argv, [&](torva::MainWindow& window) {
    clock.start();
    auto* text = window.findChild<QLineEdit*>("textLine");
    QObject::connect(text, &QLineEdit::textChanged, [&clock](const QString& line) {
      std::printf("text %lld %s\n", static_cast<long long>(clock.elapsed()), line.toStdString().c_str());
      std::fflush(stdout);
    });
    commands = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &window);
    QObject::connect(commands, &QSocketNotifier::activated, [&window, &commands, &pending] {
      char chunk[256];
      const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (got <= 0) {
        commands->setEnabled(false);
        return;
      }
      pending.append(chunk, static_cast<std::size_t>(got));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::istringstream words(pending.substr(0, end));
        pending.erase(0, end + 1);
        std::string name;
        while (words >> name) press(window, name);
      }
    });
    std::puts("ready");
    std::fflush(stdout);
  });
  return status;
}
