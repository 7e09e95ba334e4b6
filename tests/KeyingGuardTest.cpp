// The keying guard: its line protocol, and the real torva-keyguard
// process started through KeyingGuard, unkeying a real rig (rigctld with
// the dummy rig) and a pty's serial lines (their ioctls recorded by a
// preloaded shim, as a pty refuses them) when its link to us closes while
// the transmitter may be keyed, and touching nothing when it does not.

#include "audio/KeyingGuard.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "DeviceTestSupport.h"
#include "RigServer.h"
#include "TempDir.h"
#include "guard/GuardedKeying.h"

namespace torva {
namespace {

using namespace std::chrono_literals;
using test::RigServer;
using test::waitFor;

constexpr int kNetRigctl = 2;
// A guard that unkeys does so within a rig command or two; a loaded
// machine gets room.
constexpr auto kUnkeyed = 8s;

// Records what a line control is asked to do, for the protocol tests.
class NoLines final : public SerialLineControl {
 public:
  int openDevice(const std::string&) override { return -1; }
  int setLines(int, int) override { return -1; }
  int clearLines(int, int) override { return -1; }
  void closeDevice(int) override {}
};

TEST(GuardedKeying, TakesItsLinesAndNothingElse) {
  NoLines lines;
  GuardedKeying keying(lines);
  const struct {
    const char* line;
    bool understood;
  } cases[] = {{"keyed", true},
               {"serial /dev/ttyUSB0", true},
               {"rig 2 0 127.0.0.1:4532", true},
               {"rig 1 4800 ", true},
               {"rig -1 0 x", false},
               {"rig 2 99999999999 x", false},
               {"rig two", false},
               {"key", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(keying.take(c.line), c.understood) << c.line;
  EXPECT_TRUE(keying.keyed());
  EXPECT_EQ(keying.serialPath(), "/dev/ttyUSB0");
  EXPECT_EQ(keying.rig(), (RigChoice{1, "", 4800})) << "the last good rig line counts";
  EXPECT_TRUE(keying.take("serial"));
  EXPECT_TRUE(keying.take("unkeyed"));
  EXPECT_EQ(keying.serialPath(), "");
  EXPECT_FALSE(keying.keyed());
}

// Waits until the guard process has ended (it is our child).
bool guardEnded(pid_t pid, std::chrono::milliseconds limit) {
  return waitFor(
      [pid] {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        return done == pid || (done < 0 && errno == ECHILD);
      },
      limit);
}

TEST(KeyingGuard, UnkeysTheRigWhenItsLinkClosesWhileKeyed) {
  if (!RigServer::available()) GTEST_SKIP() << RigServer::unavailableReason();
  RigServer rig;
  ASSERT_TRUE(rig.running()) << rig.error();
  const struct {
    const char* name;
    bool keyed;
    const char* pttAfter;
  } cases[] = {{"told keyed", true, "0"}, {"told unkeyed", false, "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Someone keyed the rig: us, as far as the guard knows, or not.
    ASSERT_TRUE(rig.command({"T", "1"}));
    test::StatusText status;
    auto guard = std::make_unique<KeyingGuard>(status.sink());
    guard->guardRig({kNetRigctl, rig.address(), 0});
    ASSERT_TRUE(guard->start(KeyingGuard::defaultProgram())) << status.str();
    const pid_t pid = guard->pid();
    guard->setCatKeyed(true);
    if (!c.keyed) guard->setCatKeyed(false);
    guard.reset();  // as our death closes it
    EXPECT_TRUE(guardEnded(pid, kUnkeyed)) << "the guard lingers";
    EXPECT_EQ(rig.pttState(), c.pttAfter);
    EXPECT_EQ(status.str(), "");
  }
}

TEST(KeyingGuard, AProgramThatCannotStartCostsOneLine) {
  test::StatusText status;
  KeyingGuard guard(status.sink());
  EXPECT_FALSE(guard.start("/nonexistent/torva-keyguard"));
  EXPECT_FALSE(guard.running());
  guard.setSerialKeyed(true);  // nothing to tell, nothing to crash
  EXPECT_NE(status.str().find("Keying guard: cannot start"), std::string::npos) << status.str();
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The serial path through the guard's own open of the device.
TEST(KeyingGuard, LowersTheSerialLinesWhenItsLinkClosesWhileKeyed) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  const test::TempDir dir("torva-keyguard-test");
  const std::string log = (dir.path() / "lines.log").string();
  // Only the guard is started with the shim and its log.
  setenv("LD_PRELOAD", TORVA_MODEM_LINE_SHIM, 1);
  setenv("TORVA_MODEM_LINE_LOG", log.c_str(), 1);
  // A sanitized guard would refuse a library loaded ahead of its runtime.
  const char* asan = getenv("ASAN_OPTIONS");
  const std::string savedAsan = asan != nullptr ? asan : "";
  setenv("ASAN_OPTIONS", (savedAsan + (savedAsan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "told keyed" : "told unkeyed");
    std::remove(log.c_str());
    auto guard = std::make_unique<KeyingGuard>();
    guard->guardSerial(slave);
    ASSERT_TRUE(guard->start(KeyingGuard::defaultProgram()));
    const pid_t pid = guard->pid();
    guard->setSerialKeyed(true);
    if (!keyed) guard->setSerialKeyed(false);
    guard.reset();
    EXPECT_TRUE(guardEnded(pid, kUnkeyed));
    const std::string calls = readAll(log);
    if (keyed) {
      EXPECT_NE(calls.find("TIOCMBIC " + std::to_string(TIOCM_RTS | TIOCM_DTR)), std::string::npos) << calls;
    } else {
      EXPECT_EQ(calls, "") << "a guard told unkeyed touched the lines";
    }
    EXPECT_EQ(calls.find("TIOCMBIS"), std::string::npos) << calls;
  }
  unsetenv("LD_PRELOAD");
  unsetenv("TORVA_MODEM_LINE_LOG");
  if (savedAsan.empty()) {
    unsetenv("ASAN_OPTIONS");
  } else {
    setenv("ASAN_OPTIONS", savedAsan.c_str(), 1);
  }
  close(master);
}

}  // namespace
}  // namespace torva
