#pragma once
// The devices of one direction as the sound device layer numbers them. A
// device keeps its number for the life of the roster: one the server no
// longer lists stays, marked absent, and is present again under the same
// number when it comes back; a device listed for the first time gets the
// next number. A remembered device that is not listed at all can be added
// absent, so that a choice of it is kept and waited for rather than
// replaced by whatever the server lists.
//
// The SDR loop library's device, when there is one, takes the number after
// the devices of the first listing and is always present.
//
// Thread-safe: the GUI reads it, the device watcher updates it and the
// processing thread looks devices up in it.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace torva {

struct DeviceEntry {
  int index = 0;  // the layer's number
  std::string name;
  bool present = false;
  bool loop = false;  // the loop library's device
};

class DeviceRoster {
 public:
  static constexpr std::size_t kNameLength = 199;  // characters kept of a name
  // The settings file numbers devices as lists of at most ten sound cards
  // did, with the loop library's device right after them.
  static constexpr int kStoredCardLimit = 10;

  // The first listing, in the port's order, then the loop device if named.
  void reset(const std::vector<std::string>& portNames, const std::string& loopName);
  // The port's list as now: devices match their numbers by name (a second
  // device of the same name the second number of that name). True when
  // anything changed.
  bool update(const std::vector<std::string>& portNames);
  // The number of the device of that name (a present one first), added
  // absent when there is none.
  int remember(const std::string& name);

  int count() const;
  std::string name(int index) const;  // empty outside the roster
  bool present(int index) const;
  bool loop(int index) const;
  // A present device of that name, else an absent one, else -1.
  int find(const std::string& name) const;
  // The device's index in the port's last list; -1 when absent, the loop
  // device or outside the roster.
  int portIndex(int index) const;
  std::vector<DeviceEntry> entries() const;

  // The settings file's number of a device: its place in the port's list
  // (past ten cards the file's 10 stands for the loop device and the later
  // cards move up by one); an absent device gets a number beyond the list,
  // so that no other device is taken for it. -1 stays -1.
  int storedNumber(int index) const;
  // The device of a stored number; beyond the list stays beyond it.
  int listIndex(int storedNumber) const;

 private:
  struct Slot {
    std::string name;
    bool present = false;
    bool loop = false;
    int portIndex = -1;
  };
  // With the lock held.
  int findLocked(const std::string& name) const;
  bool hasLoop() const;
  int cards() const { return static_cast<int>(portCount_); }

  mutable std::mutex lock_;
  std::vector<Slot> slots_;
  std::size_t portCount_ = 0;
};

}  // namespace torva
