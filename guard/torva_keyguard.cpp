// torva-keyguard: unkeys the transmitter when the terminal that started it
// ends without doing so itself (killed, out of memory, a crash inside a
// library). Its standard input is its link to the terminal (see
// GuardedKeying.h); it ends when that closes, unkeying first if the
// transmitter may be keyed.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "audio/KeyingPort.h"
#include "guard/GuardedKeying.h"

namespace {

// How long a rig that does not answer is tried after the terminal has gone.
constexpr auto kRigPersistence = std::chrono::seconds(60);

volatile sig_atomic_t terminated = 0;
extern "C" void onTerminate(int) { terminated = 1; }

// The terminal's own signals (a Ctrl-C in its terminal window, a closed
// session) are the terminal's to handle: it unkeys and then closes the
// link. A SIGTERM for the guard itself ends it as a closed link does.
void setUpSignals() {
  for (const int ignored : {SIGINT, SIGQUIT, SIGHUP, SIGPIPE, SIGTSTP, SIGUSR1, SIGUSR2, SIGALRM}) {
    ::signal(ignored, SIG_IGN);
  }
  struct sigaction action {};
  action.sa_handler = onTerminate;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

int main() {
  setUpSignals();
  torva::PosixSerialLineControl lines;
  torva::GuardedKeying keying(lines);
  std::string pending;
  char chunk[512];
  while (terminated == 0) {
    pollfd link{STDIN_FILENO, POLLIN, 0};
    if (::poll(&link, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(got));
    // A line longer than any we send is no line of ours.
    if (pending.size() > 4096) pending.clear();
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      keying.take(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  if (!keying.keyed()) return 0;
  return keying.unkeyAll(kRigPersistence) ? 0 : 1;
}
