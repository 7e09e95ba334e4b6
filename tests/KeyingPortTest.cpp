#include "audio/KeyingPort.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DeviceTestSupport.h"
#include "TempDir.h"

// Real serial devices are never opened here: /dev/ttyS0 is the system
// console on these machines. The open path runs on pseudo-terminals exposed
// under serial names in a directory of the test's own; the line changes,
// which ptys refuse (ENOTTY), run on a recording SerialLineControl.

namespace torva {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

void touch(const TempDir& dir, const std::string& name) { std::ofstream(dir.path() / name) << "x"; }

// A pseudo-terminal pair; the slave stands in for a serial device.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    slave_ = ptsname(master_);
  }
  ~Pty() { closeMaster(); }
  const std::string& slave() const { return slave_; }
  int master() const { return master_; }
  // Hangs the slave up, as unplugging a USB adapter does to its port.
  void closeMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string slave_;
};

bool hasEffectiveCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

// The raw capset call changes the calling thread only, so the rest of the
// test process keeps its privileges.
void dropEffectiveCapabilityInThisThread(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
  data[capability / 32].effective &= ~(1u << (capability % 32));
  ASSERT_EQ(syscall(SYS_capset, &header, data), 0) << std::strerror(errno);
  ASSERT_FALSE(hasEffectiveCapability(capability));
}

// ---------------------------------------------------------------------------
// Enumeration

TEST(SerialDeviceEnumeration, UsbThenAcmThenOnboardEachNumerically) {
  TempDir dev;
  for (const char* name : {"ttyS10", "ttyS2", "ttyACM1", "ttyUSB10", "ttyS0", "ttyUSB2", "ttyACM0",
                           "ttyUSB0",
                           // not serial ports, or not named as one
                           "ttyUSB", "ttyUSBx", "ttyS1a", "tty0", "tty", "console", "ttyAMA0",
                           "ttyprintk", "xttyUSB3"}) {
    touch(dev, name);
  }
  const std::vector<std::string> expected = {
      (dev / "ttyUSB0"), (dev / "ttyUSB2"), (dev / "ttyUSB10"), (dev / "ttyACM0"),
      (dev / "ttyACM1"), (dev / "ttyS0"),   (dev / "ttyS2"),    (dev / "ttyS10")};
  EXPECT_EQ(enumerateSerialDevices(dev.path().string()), expected);
}

TEST(SerialDeviceEnumeration, NumbersCompareByValueWhateverTheirLength) {
  TempDir dev;
  for (const char* name : {"ttyUSB100000000000000000001", "ttyUSB99", "ttyUSB9", "ttyUSB100"}) {
    touch(dev, name);
  }
  const std::vector<std::string> expected = {(dev / "ttyUSB9"), (dev / "ttyUSB99"),
                                             (dev / "ttyUSB100"),
                                             (dev / "ttyUSB100000000000000000001")};
  EXPECT_EQ(enumerateSerialDevices(dev.path().string()), expected);
}

TEST(SerialDeviceEnumeration, MissingOrEmptyDirectoryGivesNoDevices) {
  TempDir dev;
  EXPECT_TRUE(enumerateSerialDevices(dev.path().string()).empty());
  EXPECT_TRUE(enumerateSerialDevices((dev / "absent")).empty());
}

TEST(SerialDeviceEnumeration, StableNameIsTheByIdLinkPointingToTheDevice) {
  TempDir dev;
  touch(dev, "ttyUSB0");
  touch(dev, "ttyUSB1");
  touch(dev, "ttyS0");
  fs::create_directories(dev.path() / "serial" / "by-id");
  const fs::path byId = dev.path() / "serial" / "by-id";
  // udev writes relative links, as here.
  fs::create_symlink("../../ttyUSB1", byId / "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
  fs::create_symlink("../../ttyUSB0", byId / "usb-Silicon_Labs_CP2102_0001-if00-port0");
  touch(dev, "serial/by-id/not-a-link");

  EXPECT_EQ(stableSerialName((dev / "ttyUSB1"), byId.string()),
            "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
  EXPECT_EQ(stableSerialName((dev / "ttyUSB0"), byId.string()),
            "usb-Silicon_Labs_CP2102_0001-if00-port0");
  EXPECT_EQ(stableSerialName((dev / "ttyS0"), byId.string()), "");
  EXPECT_EQ(stableSerialName((dev / "ttyUSB0"), (dev / "no-such-dir")), "");
  EXPECT_EQ(stableSerialName((dev / "ttyUSB7"), byId.string()), "");
}

// ---------------------------------------------------------------------------
// The open path on a real pseudo-terminal

class KeyingPortPty : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_symlink(pty_.slave(), dev_.path() / "ttyUSB0");
    devices_ = enumerateSerialDevices(dev_.path().string());
    ASSERT_EQ(devices_, std::vector<std::string>{(dev_ / "ttyUSB0")});
  }

  TempDir dev_;
  Pty pty_;
  std::vector<std::string> devices_;
  PosixSerialLineControl lines_;
};

TEST_F(KeyingPortPty, OpensForReadWriteWithoutBlockingOrLeakingIntoChildren) {
  const int fd = lines_.openDevice(devices_[0]);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const int status = fcntl(fd, F_GETFL);
  EXPECT_EQ(status & O_ACCMODE, O_RDWR);
  EXPECT_NE(status & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  lines_.closeDevice(fd);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closeDevice left the descriptor open";
}

TEST_F(KeyingPortPty, RefusesWhatIsNotATerminal) {
  touch(dev_, "ttyUSB1");
  errno = 0;
  EXPECT_EQ(lines_.openDevice((dev_ / "ttyUSB1")), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(lines_.openDevice((dev_ / "ttyUSB9")), -1);
  EXPECT_EQ(errno, ENOENT);

  KeyingPort port({(dev_ / "ttyUSB1"), (dev_ / "ttyUSB9")}, lines_);
  for (char choice : {'1', '2'}) {
    port.openKeyingPort(choice);
    EXPECT_FALSE(port.isOpen()) << choice;
    port.raiseLines();  // nothing to key, nothing to crash
  }
}

// HUPCL: the kernel lowers RTS and DTR at the last close, so a keyed port
// is unkeyed even when the program is killed.
TEST_F(KeyingPortPty, OpeningKeepsBaudAndFramingButTurnsOffHardwareFlowControlAndHangsUpOnClose) {
  // Give the port settings of its own first, as another program might have.
  termios before{};
  ASSERT_EQ(tcgetattr(pty_.master(), &before), 0);
  cfsetispeed(&before, B9600);
  cfsetospeed(&before, B9600);
  before.c_cflag |= CRTSCTS;
  before.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
  before.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ASSERT_EQ(tcsetattr(pty_.master(), TCSANOW, &before), 0);
  ASSERT_EQ(tcgetattr(pty_.master(), &before), 0);
  ASSERT_NE(before.c_cflag & CRTSCTS, 0u) << "this pty does not keep CRTSCTS";
  ASSERT_EQ(before.c_cflag & HUPCL, 0u) << "this pty does not let HUPCL go";

  KeyingPort port(devices_, lines_);
  port.openKeyingPort('1');
  ASSERT_TRUE(port.isOpen());
  EXPECT_EQ(port.openPath(), devices_[0]);

  termios after{};
  ASSERT_EQ(tcgetattr(pty_.master(), &after), 0);
  EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B9600));
  EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B9600));
  EXPECT_EQ(after.c_cflag, (before.c_cflag & ~static_cast<tcflag_t>(CRTSCTS)) | HUPCL);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}

TEST_F(KeyingPortPty, KeyingAPtyIsHarmlessAndAHangUpDropsThePort) {
  KeyingPort port(devices_, lines_);
  port.openKeyingPort('1');
  ASSERT_TRUE(port.isOpen());

  // A pty refuses modem-control ioctls with ENOTTY; that is no reason to
  // give the port up.
  int bits = TIOCM_RTS;
  const int fd = lines_.openDevice(devices_[0]);  // root may open it twice
  if (fd >= 0) {
    EXPECT_EQ(lines_.setLines(fd, TIOCM_RTS), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(ioctl(fd, TIOCMBIC, &bits), -1);
    lines_.closeDevice(fd);
  }
  port.raiseLines();
  port.lowerLines();
  EXPECT_TRUE(port.isOpen());
  EXPECT_EQ(port.openPath(), devices_[0]);

  // Closing the master hangs the slave up (EIO), as an unplugged adapter.
  pty_.closeMaster();
  port.raiseLines();
  EXPECT_FALSE(port.isOpen());
  EXPECT_EQ(port.openPath(), "");
  port.lowerLines();
  port.raiseLines();
  EXPECT_FALSE(port.isOpen());
}

// Linux's tty open refuses a port under TIOCEXCL with EBUSY unless the
// opener has CAP_SYS_ADMIN, so root normally gets through. Both halves are
// checked: the privileged open as this process is, and the exclusive one in
// a thread that has given up CAP_SYS_ADMIN.
TEST_F(KeyingPortPty, ExclusiveOpenHoldsAgainstAllButCapSysAdmin) {
  KeyingPort first(devices_, lines_);
  first.openKeyingPort('1');
  ASSERT_TRUE(first.isOpen());

  Pty untouched;  // control: a pty nobody holds opens fine without the capability
  fs::create_symlink(untouched.slave(), dev_.path() / "ttyUSB1");

  bool secondOpened = true;
  int secondError = 0;
  bool controlOpened = false;
  std::thread unprivileged([&] {
    dropEffectiveCapabilityInThisThread(CAP_SYS_ADMIN);
    KeyingPort second(devices_, lines_);
    second.openKeyingPort('1');
    secondOpened = second.isOpen();
    errno = 0;
    const int fd = lines_.openDevice(devices_[0]);
    secondError = errno;
    if (fd >= 0) lines_.closeDevice(fd);
    KeyingPort control({(dev_ / "ttyUSB1")}, lines_);
    control.openKeyingPort('1');
    controlOpened = control.isOpen();
  });
  unprivileged.join();
  EXPECT_FALSE(secondOpened);
  EXPECT_EQ(secondError, EBUSY);
  EXPECT_TRUE(controlOpened);

  KeyingPort privileged(devices_, lines_);
  privileged.openKeyingPort('1');
  EXPECT_EQ(privileged.isOpen(), hasEffectiveCapability(CAP_SYS_ADMIN));
}

// ---------------------------------------------------------------------------
// Line changes, on a recording seam

struct LineCall {
  enum Kind { Open, Set, Clear, Close } kind;
  int fd;
  int bits;
  std::string path;
  bool operator==(const LineCall&) const = default;
};

std::ostream& operator<<(std::ostream& out, const LineCall& call) {
  static const char* kNames[] = {"open", "set", "clear", "close"};
  return out << kNames[call.kind] << "(fd " << call.fd << ", bits " << call.bits << ", '"
             << call.path << "')";
}

LineCall opened(const std::string& path, int fd) { return {LineCall::Open, fd, 0, path}; }
LineCall set(int fd, int bits) { return {LineCall::Set, fd, bits, ""}; }
LineCall cleared(int fd, int bits) { return {LineCall::Clear, fd, bits, ""}; }
LineCall closed(int fd) { return {LineCall::Close, fd, 0, ""}; }

// Records every call. Descriptors are never reused, so a line change on a
// descriptor after its close is caught as a call on a closed descriptor.
class RecordingLineControl final : public SerialLineControl {
 public:
  int openDevice(const std::string& path) override {
    std::lock_guard lock(mutex_);
    const auto failure = openErrors_.find(path);
    if (failure != openErrors_.end()) {
      calls_.push_back(opened(path, -1));
      errno = failure->second;
      return -1;
    }
    const int fd = nextFd_++;
    open_.insert(fd);
    calls_.push_back(opened(path, fd));
    return fd;
  }
  int setLines(int fd, int bits) override {
    setCalls_.fetch_add(1, std::memory_order_relaxed);
    return lineCall(set(fd, bits));
  }
  int clearLines(int fd, int bits) override { return lineCall(cleared(fd, bits)); }
  void closeDevice(int fd) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(closed(fd));
    if (open_.erase(fd) == 0) ++misuses_;
  }

  void failOpen(const std::string& path, int error) {
    std::lock_guard lock(mutex_);
    openErrors_[path] = error;
  }
  // From now on every line change fails with this error (0: succeeds).
  void failLines(int error) {
    std::lock_guard lock(mutex_);
    lineError_ = error;
  }
  std::vector<LineCall> takeCalls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  int misuses() {
    std::lock_guard lock(mutex_);
    return misuses_;
  }
  int nextFd() {
    std::lock_guard lock(mutex_);
    return nextFd_;
  }
  // Keying calls that found a port, counted apart from the record.
  long setCalls() const { return setCalls_.load(std::memory_order_relaxed); }
  bool isOpen(int fd) {
    std::lock_guard lock(mutex_);
    return open_.count(fd) != 0;
  }

 private:
  int lineCall(const LineCall& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    if (open_.count(call.fd) == 0) ++misuses_;
    if (lineError_ != 0) {
      errno = lineError_;
      return -1;
    }
    return 0;
  }

  std::mutex mutex_;
  std::vector<LineCall> calls_;
  std::set<int> open_;
  std::map<std::string, int> openErrors_;
  int lineError_ = 0;
  int misuses_ = 0;
  int nextFd_ = 100;
  std::atomic<long> setCalls_{0};
};

constexpr int kBoth = TIOCM_RTS | TIOCM_DTR;

std::vector<std::string> eightPorts() {
  return {"/t/ttyUSB0", "/t/ttyUSB1", "/t/ttyACM0", "/t/ttyS0",
          "/t/ttyS1",   "/t/ttyS2",   "/t/ttyS3",   "/t/ttyS4"};
}

TEST(KeyingPortLines, EachChoiceOpensItsDeviceAndDropsBothLinesInOneCall) {
  const auto paths = eightPorts();
  for (char choice = '1'; choice <= '8'; ++choice) {
    SCOPED_TRACE(choice);
    RecordingLineControl lines;
    KeyingPort port(paths, lines);
    const int fd = lines.nextFd();
    port.openKeyingPort(choice);
    const std::string& path = paths[static_cast<std::size_t>(choice - '1')];
    EXPECT_EQ(lines.takeCalls(), (std::vector<LineCall>{opened(path, fd), cleared(fd, kBoth)}));
    EXPECT_TRUE(port.isOpen());
    EXPECT_EQ(port.openPath(), path);
  }
}

TEST(KeyingPortLines, KeyRaisesRtsThenDtrAndUnkeyLowersRtsThenDtr) {
  RecordingLineControl lines;
  KeyingPort port(eightPorts(), lines);
  const int fd = lines.nextFd();
  port.openKeyingPort('3');
  lines.takeCalls();

  port.raiseLines();
  EXPECT_EQ(lines.takeCalls(),
            (std::vector<LineCall>{set(fd, TIOCM_RTS), set(fd, TIOCM_DTR)}));
  port.lowerLines();
  EXPECT_EQ(lines.takeCalls(),
            (std::vector<LineCall>{cleared(fd, TIOCM_RTS), cleared(fd, TIOCM_DTR)}));
}

TEST(KeyingPortLines, ChoiceZeroClosesThePortAndKeyingThenDoesNothing) {
  RecordingLineControl lines;
  KeyingPort port(eightPorts(), lines);
  const int fd = lines.nextFd();
  port.openKeyingPort('2');
  lines.takeCalls();

  port.openKeyingPort('0');
  EXPECT_EQ(lines.takeCalls(), std::vector<LineCall>{closed(fd)});
  EXPECT_FALSE(port.isOpen());
  EXPECT_EQ(port.openPath(), "");
  port.raiseLines();
  port.lowerLines();
  port.openKeyingPort('0');  // nothing open: nothing to close
  EXPECT_EQ(lines.takeCalls(), std::vector<LineCall>{});
  EXPECT_EQ(lines.misuses(), 0);
}

TEST(KeyingPortLines, ReopeningClosesTheOldPortBeforeOpeningTheNew) {
  const auto paths = eightPorts();
  RecordingLineControl lines;
  KeyingPort port(paths, lines);
  const int first = lines.nextFd();
  port.openKeyingPort('1');
  port.raiseLines();  // keyed when the user picks another port
  lines.takeCalls();

  const int second = lines.nextFd();
  port.openKeyingPort('5');
  EXPECT_EQ(lines.takeCalls(), (std::vector<LineCall>{closed(first), opened(paths[4], second),
                                                       cleared(second, kBoth)}));
  EXPECT_EQ(port.openPath(), paths[4]);
  port.raiseLines();
  EXPECT_EQ(lines.takeCalls(),
            (std::vector<LineCall>{set(second, TIOCM_RTS), set(second, TIOCM_DTR)}));
  EXPECT_EQ(lines.misuses(), 0);
}

TEST(KeyingPortLines, ChoicesWithoutADeviceCloseAndOpenNothing) {
  const std::vector<std::string> threePorts = {"/t/ttyUSB0", "/t/ttyACM0", "/t/ttyS0"};
  for (char choice : {'4', '8', '9', ':', '/', 'A', 'a', ' ', '\0'}) {
    SCOPED_TRACE(static_cast<int>(choice));
    RecordingLineControl lines;
    KeyingPort port(threePorts, lines);
    const int fd = lines.nextFd();
    port.openKeyingPort('1');
    lines.takeCalls();

    port.openKeyingPort(choice);
    EXPECT_EQ(lines.takeCalls(), std::vector<LineCall>{closed(fd)});
    EXPECT_FALSE(port.isOpen());
    port.raiseLines();
    EXPECT_EQ(lines.takeCalls(), std::vector<LineCall>{});
  }
}

TEST(KeyingPortLines, NoDevicesAtAllMeansNoPort) {
  RecordingLineControl lines;
  KeyingPort port({}, lines);
  port.openKeyingPort('1');
  port.raiseLines();
  port.lowerLines();
  EXPECT_FALSE(port.isOpen());
  EXPECT_EQ(lines.takeCalls(), std::vector<LineCall>{});
}

TEST(KeyingPortLines, OnlyLackOfPermissionIsReportedAndOnlyOnce) {
  struct Case {
    int error;
    std::string message;
  };
  const Case cases[] = {
      {EACCES,
       "Cannot open /t/ttyUSB0: permission denied (add the user to the dialout group)\n"},
      {ENOENT, ""},
      {EBUSY, ""},
      {ENOTTY, ""},
      {EIO, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    RecordingLineControl lines;
    lines.failOpen("/t/ttyUSB0", c.error);
    test::StatusText errors;
    KeyingPort port(eightPorts(), lines, errors.sink());
    for (int attempt = 0; attempt < 3; ++attempt) {
      port.openKeyingPort('1');
      EXPECT_FALSE(port.isOpen());
      port.raiseLines();
    }
    EXPECT_EQ(errors.str(), c.message);
    // Three open attempts, nothing else: no line change on a failed open.
    EXPECT_EQ(lines.takeCalls(), (std::vector<LineCall>(3, opened("/t/ttyUSB0", -1))));
    port.openKeyingPort('2');  // another device still opens
    EXPECT_TRUE(port.isOpen());
  }
}

TEST(KeyingPortLines, AVanishedPortIsDroppedAndKeyingBecomesANoOp) {
  struct Case {
    int error;
    bool closesDescriptor;  // EBADF: the number is no longer ours to close
  };
  for (const Case c : {Case{EIO, true}, Case{ENXIO, true}, Case{ENODEV, true}, Case{EBADF, false}}) {
    SCOPED_TRACE(std::strerror(c.error));
    RecordingLineControl lines;
    KeyingPort port(eightPorts(), lines);
    const int fd = lines.nextFd();
    port.openKeyingPort('1');
    lines.takeCalls();

    lines.failLines(c.error);
    port.raiseLines();
    std::vector<LineCall> expected = {set(fd, TIOCM_RTS)};
    if (c.closesDescriptor) expected.push_back(closed(fd));
    EXPECT_EQ(lines.takeCalls(), expected);
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(port.openPath(), "");
    EXPECT_EQ(lines.isOpen(fd), !c.closesDescriptor);

    port.lowerLines();
    port.raiseLines();
    port.openKeyingPort('0');  // already dropped: no second close
    EXPECT_EQ(lines.takeCalls(), std::vector<LineCall>{});
    EXPECT_EQ(lines.misuses(), 0);
  }
}

TEST(KeyingPortLines, OtherLineErrorsLeaveThePortInPlace) {
  for (int error : {ENOTTY, EINVAL, EPERM}) {
    SCOPED_TRACE(std::strerror(error));
    RecordingLineControl lines;
    KeyingPort port(eightPorts(), lines);
    const int fd = lines.nextFd();
    port.openKeyingPort('1');
    lines.takeCalls();

    lines.failLines(error);
    port.raiseLines();
    port.lowerLines();
    EXPECT_EQ(lines.takeCalls(),
              (std::vector<LineCall>{set(fd, TIOCM_RTS), set(fd, TIOCM_DTR),
                                     cleared(fd, TIOCM_RTS), cleared(fd, TIOCM_DTR)}));
    EXPECT_TRUE(port.isOpen());
  }
}

TEST(KeyingPortLines, APortGoneAtTheFirstLineDropIsNotKept) {
  RecordingLineControl lines;
  KeyingPort port(eightPorts(), lines);
  const int fd = lines.nextFd();
  lines.failLines(EIO);
  port.openKeyingPort('1');
  EXPECT_EQ(lines.takeCalls(), (std::vector<LineCall>{opened("/t/ttyUSB0", fd),
                                                       cleared(fd, kBoth), closed(fd)}));
  EXPECT_FALSE(port.isOpen());
  port.raiseLines();
  EXPECT_EQ(lines.takeCalls(), std::vector<LineCall>{});
}

TEST(KeyingPortLines, DestructionClosesThePort) {
  RecordingLineControl lines;
  int fd = -1;
  {
    KeyingPort port(eightPorts(), lines);
    fd = lines.nextFd();
    port.openKeyingPort('4');
    lines.takeCalls();
  }
  EXPECT_EQ(lines.takeCalls(), std::vector<LineCall>{closed(fd)});
}

// The GUI thread reopens the port over and over while the processing thread
// keys and unkeys. No line change may reach a descriptor after its close,
// and the first change every descriptor sees is the drop of both lines that
// follows its open: the processing thread never keys a port before that.
TEST(KeyingPortLines, ReopeningWhileKeyingNeverTouchesAClosedPort) {
  RecordingLineControl lines;
  KeyingPort port(eightPorts(), lines);
  const int firstFd = lines.nextFd();
  std::atomic<bool> stop{false};
  std::thread processing([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      port.raiseLines();
      port.lowerLines();
    }
  });

  // Bounded by count, not time: go on until the keying thread has keyed
  // open ports many times between the reopens, within a hard limit.
  constexpr long kMinimumReopens = 2000;
  constexpr long kMaximumReopens = 2'000'000;
  constexpr long kWantedKeyingCalls = 2000;
  const char choices[] = {'1', '2', '0', '8', '3', '9'};
  std::vector<LineCall> calls;
  long reopens = 0;
  for (; reopens < kMaximumReopens &&
         (reopens < kMinimumReopens || lines.setCalls() < kWantedKeyingCalls);
       ++reopens) {
    port.openKeyingPort(choices[reopens % 6]);
    if (reopens % 256 == 0) {  // keep the record from growing without bound
      auto taken = lines.takeCalls();
      calls.insert(calls.end(), taken.begin(), taken.end());
    }
  }
  port.openKeyingPort('1');
  stop = true;
  processing.join();
  auto taken = lines.takeCalls();
  calls.insert(calls.end(), taken.begin(), taken.end());

  EXPECT_GE(lines.setCalls(), kWantedKeyingCalls);
  EXPECT_GT(std::count(calls.begin(), calls.end(), closed(firstFd)), 0)
      << "the first port was never closed: no reopening took place";
  EXPECT_EQ(lines.misuses(), 0) << "a line change or close hit a descriptor that was not open";
  std::map<int, std::vector<LineCall>> perDescriptor;
  for (const auto& call : calls) {
    if (call.kind == LineCall::Set || call.kind == LineCall::Clear) {
      perDescriptor[call.fd].push_back(call);
    }
  }
  for (const auto& [fd, fdCalls] : perDescriptor) {
    ASSERT_EQ(fdCalls.front(), cleared(fd, kBoth)) << "descriptor " << fd;
    for (std::size_t i = 1; i < fdCalls.size(); ++i) {
      ASSERT_NE(fdCalls[i].bits, kBoth) << "descriptor " << fd << " call " << i;
    }
  }
  RecordProperty("reopens", static_cast<int>(reopens));
}

}  // namespace
}  // namespace torva
