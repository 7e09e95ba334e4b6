#pragma once
// Transmitter keying on the modem-control lines of a serial port: RTS and
// DTR raised to transmit, lowered to receive. The GUI thread chooses and
// (re)opens the port; the processing thread keys and unkeys it.
//
// Choices '1'..'8' stand for the first to eighth serial device present at
// start, in the order enumerateSerialDevices gives; '0' means no port.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "audio/StatusLines.h"

namespace torva {

// The serial devices present in devDirectory ("/dev" in the program, a
// directory of the test's own in tests), as full paths: ttyUSB*, then
// ttyACM*, then ttyS*, each in numerical order (ttyUSB2 before ttyUSB10).
// Names with anything but digits after the prefix are not serial ports.
std::vector<std::string> enumerateSerialDevices(const std::string& devDirectory);

// The name of the link in byIdDirectory (normally /dev/serial/by-id) that
// points to path, or "" when there is none. USB adapters change their ttyUSB
// number with the plugging order; this name stays.
std::string stableSerialName(const std::string& path, const std::string& byIdDirectory);

// The four operations keying needs from the operating system, so that tests
// can record them: pseudo-terminals refuse modem-control ioctls, and real
// serial devices are never opened in a test.
class SerialLineControl {
 public:
  virtual ~SerialLineControl() = default;
  // Opens path for reading and writing without making it the controlling
  // terminal and without waiting for carrier, then claims it for exclusive
  // use, with RTS out of the driver's hands (no hardware flow control).
  // Returns the descriptor, or -1 with errno set.
  virtual int openDevice(const std::string& path) = 0;
  // Raises (setLines) or lowers (clearLines) the TIOCM_* lines in bits.
  // Returns 0, or -1 with errno set.
  virtual int setLines(int fd, int bits) = 0;
  virtual int clearLines(int fd, int bits) = 0;
  virtual void closeDevice(int fd) = 0;
};

// open(2) with O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, TIOCEXCL (and
// CRTSCTS turned off if it was on, so that RTS is ours to drive; HUPCL on,
// so that the kernel lowers the lines when the last descriptor closes),
// TIOCMBIS, TIOCMBIC and close(2).
class PosixSerialLineControl final : public SerialLineControl {
 public:
  int openDevice(const std::string& path) override;
  int setLines(int fd, int bits) override;
  int clearLines(int fd, int bits) override;
  void closeDevice(int fd) override;
};

class KeyingPort {
 public:
  // devicePaths: the devices behind choices '1'..'8' (entries beyond the
  // eighth are never used). The permission hint goes to status (standard
  // error when empty).
  KeyingPort(std::vector<std::string> devicePaths, SerialLineControl& lines, StatusLines status = {});
  ~KeyingPort();
  KeyingPort(const KeyingPort&) = delete;
  KeyingPort& operator=(const KeyingPort&) = delete;

  // GUI thread. Closes any open port; then '1'..'8' open the device of that
  // number, if the list has one, with RTS and DTR dropped at once. Any other
  // choice, or a device that cannot be opened, leaves no port; only a lack
  // of permission is reported, once.
  void openKeyingPort(char choice);

  // Processing thread: key (RTS, then DTR) and unkey (RTS, then DTR). With
  // no port they do nothing; a port that has vanished is dropped and keying
  // does nothing from then on.
  void raiseLines();
  void lowerLines();

  // Before the first openKeyingPort: told true before the lines of an open
  // port are raised, false after they are lowered (the keying guard).
  void setKeyedListener(std::function<void(bool keyed)> listener) { keyedListener_ = std::move(listener); }

  bool isOpen() const;
  std::string openPath() const;  // "" when no port is open
  const std::vector<std::string>& devicePaths() const { return devicePaths_; }

 private:
  using LineOperation = int (SerialLineControl::*)(int fd, int bits);
  void driveLines(LineOperation operation);
  // Takes the published port away; the caller closes the returned
  // descriptor (if not -1) outside the lock.
  int withdrawPort();

  const std::vector<std::string> devicePaths_;
  SerialLineControl& lines_;
  StatusLines status_;
  std::function<void(bool)> keyedListener_;

  // Serialises whole reopen sequences, so that two callers never interleave
  // their close and open. Never taken by the processing thread.
  std::mutex reopenMutex_;
  bool permissionReported_ = false;  // guarded by reopenMutex_

  // Guards the published port. Held only for a line ioctl or a swap of the
  // descriptor, never across open(2) or close(2), so the processing thread
  // waits at most for one ioctl.
  mutable std::mutex portMutex_;
  int fd_ = -1;
  std::string path_;
};

}  // namespace torva
