#include "ui/Program.h"

#include <QApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audio/CompositePort.h"
#include "audio/KeyingGuard.h"
#include "audio/KeyingPort.h"
#include "audio/LoopLibrary.h"
#include "torva/Version.h"
#include "ui/AlertPlayer.h"
#include "ui/MainWindow.h"
#include "ui/SettingsFiles.h"

namespace {

int signalPipe[2] = {-1, -1};

extern "C" void onTerminate(int) {
  const char byte = 1;
  // Nothing to do if the pipe is full: a close is already on its way.
  [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

// Every signal that would end the program and can be caught (a closed
// terminal window or SSH session sends SIGHUP) becomes a normal close of the
// window, through the event loop, so the transmitter is unkeyed first: a
// signal handler may do no more than write to a pipe.
bool catchTerminationSignals() {
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = onTerminate;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXCPU, SIGXFSZ}) {
    if (::sigaction(signal, &action, nullptr) != 0) return false;
  }
  return true;
}

}  // namespace

namespace torva {

int runProgram(int argc, char** argv, const std::function<void(MainWindow&)>& started) {
  if (argc > 1) {
    const std::string option = argv[1];
    if (argc == 2 && option == "--version") {
      std::puts("torva " TORVA_VERSION);
      return 0;
    }
    if (argc == 2 && option == "--help") {
      std::puts("Usage: torva  (digital-voice terminal; settings in $XDG_CONFIG_HOME/torva, options: --help, --version)");
      return 0;
    }
    std::fprintf(stderr, "torva: unknown option '%s' (torva takes only --help or --version)\n", argv[1]);
    return 2;
  }

  if (!catchTerminationSignals()) {
    std::fprintf(stderr, "torva: cannot set up signal handling: %s\n", std::strerror(errno));
    return 1;
  }
  QApplication app(argc, argv);
  // QApplication takes the desktop's locale; numbers in our files and lines
  // keep a decimal point, and Hamlib (CAT keying) switches LC_NUMERIC to
  // "C" around its calls anyway: set once here, before any thread runs.
  std::setlocale(LC_NUMERIC, "C");
  QApplication::setApplicationName("torva");
  QApplication::setDesktopFileName("torva");

  const std::filesystem::path settings = torva::settingsDirectory();
  torva::CompositePort port;
  torva::PosixSerialLineControl serialLines;

  torva::TerminalSetup setup;
  setup.port = &port;
  setup.serialLines = &serialLines;
  setup.serialDevices = torva::enumerateSerialDevices("/dev");
  setup.settingsDirectory = settings;
  setup.loopDirectory = torva::programLibraryDirectory();
  setup.alertDirectories = {settings, torva::programDataDirectory()};
  setup.heardLogPath = torva::HeardLog::defaultPath();
  setup.recordingsDirectory = torva::Recorder::defaultDirectory();
  setup.keyingGuardProgram = torva::KeyingGuard::defaultProgram();

  torva::MainWindow window(setup);
  QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
  bool closing = false;
  QObject::connect(&signalNotifier, &QSocketNotifier::activated, [&] {
    char drain[16];
    while (::read(signalPipe[0], drain, sizeof drain) > 0) {
    }
    closing = true;
    // A dialog open on top would keep the application alive.
    while (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    window.close();
  });

  // A processing thread left behind at the close may still run inside the
  // terminal: what the files and the rig need is done, and the program ends
  // without destroying anything it could touch.
  auto finish = [&window](int status) {
    if (!window.terminal().processingLeftBehind()) return status;
    window.terminal().finishLeftBehind();
    std::fflush(nullptr);
    std::_Exit(status);
  };
  window.show();
  window.startUp();
  if (closing) {
    window.close();
    return finish(0);
  }
  if (started) started(window);
  return finish(app.exec());
}

}  // namespace torva
