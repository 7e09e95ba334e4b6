/*
 * Keeps a list of slots whose position is a device's lasting number, while a slot's portIndex
 * follows the port's changing order. reset() fills the list; update() and remember() only append
 * to it, so numbers handed out stay valid until the next reset(). storedNumber() and listIndex()
 * translate between slot numbers and settings numbers using the size of the last port list. The
 * public methods take the lock; findLocked(), hasLoop() and cards() rely on the caller holding it.
 */
#include "audio/DeviceRoster.h"

#include <algorithm>

namespace torva {

void DeviceRoster::reset(const std::vector<std::string>& portNames, const std::string& loopName) {
  std::lock_guard<std::mutex> guard(lock_);
  slots_.clear();
  for (std::size_t i = 0; i < portNames.size(); ++i) {
    slots_.push_back(Slot{portNames[i].substr(0, kNameLength), true, false, static_cast<int>(i)});
  }
  portCount_ = portNames.size();
  if (!loopName.empty()) slots_.push_back(Slot{loopName, true, true, -1});
}

// A listed name takes the first unclaimed slot of that name: with slots A, B, A and a list of A,
// A, slots 0 and 2 are present and B turns absent.
bool DeviceRoster::update(const std::vector<std::string>& portNames) {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<Slot> before = slots_;
  std::vector<bool> claimed(slots_.size(), false);
  for (std::size_t s = 0; s < slots_.size(); ++s) {
    if (slots_[s].loop) continue;
    slots_[s].present = false;
    slots_[s].portIndex = -1;
  }
  for (std::size_t i = 0; i < portNames.size(); ++i) {
    const std::string name = portNames[i].substr(0, kNameLength);
    std::size_t s = 0;
    while (s < slots_.size() && (slots_[s].loop || claimed[s] || slots_[s].name != name)) ++s;
    if (s == slots_.size()) {
      // Appended as absent and marked present below. claimed must grow along with slots_, since
      // both are indexed by s.
      slots_.push_back(Slot{name, false, false, -1});
      claimed.push_back(false);
    }
    claimed[s] = true;
    slots_[s].present = true;
    slots_[s].portIndex = static_cast<int>(i);
  }
  portCount_ = portNames.size();
  // Slots are neither removed nor renamed here, so size, presence and port index cover every
  // possible change.
  if (before.size() != slots_.size()) return true;
  for (std::size_t s = 0; s < slots_.size(); ++s) {
    if (before[s].present != slots_[s].present || before[s].portIndex != slots_[s].portIndex) return true;
  }
  return false;
}

int DeviceRoster::remember(const std::string& name) {
  std::lock_guard<std::mutex> guard(lock_);
  const int known = findLocked(name.substr(0, kNameLength));
  if (known >= 0) return known;
  slots_.push_back(Slot{name.substr(0, kNameLength), false, false, -1});
  return static_cast<int>(slots_.size()) - 1;
}

int DeviceRoster::count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int>(slots_.size());
}

std::string DeviceRoster::name(int index) const {
  std::lock_guard<std::mutex> guard(lock_);
  return index >= 0 && index < static_cast<int>(slots_.size()) ? slots_[index].name : std::string();
}

bool DeviceRoster::present(int index) const {
  std::lock_guard<std::mutex> guard(lock_);
  return index >= 0 && index < static_cast<int>(slots_.size()) && slots_[index].present;
}

bool DeviceRoster::loop(int index) const {
  std::lock_guard<std::mutex> guard(lock_);
  return index >= 0 && index < static_cast<int>(slots_.size()) && slots_[index].loop;
}

int DeviceRoster::find(const std::string& name) const {
  std::lock_guard<std::mutex> guard(lock_);
  return findLocked(name);
}

int DeviceRoster::findLocked(const std::string& name) const {
  int absent = -1;
  for (std::size_t s = 0; s < slots_.size(); ++s) {
    if (slots_[s].name != name) continue;
    if (slots_[s].present) return static_cast<int>(s);
    // Only a fallback: the scan goes on, because a later slot of the same name may be present.
    if (absent < 0) absent = static_cast<int>(s);
  }
  return absent;
}

int DeviceRoster::portIndex(int index) const {
  std::lock_guard<std::mutex> guard(lock_);
  return index >= 0 && index < static_cast<int>(slots_.size()) ? slots_[index].portIndex : -1;
}

std::vector<DeviceEntry> DeviceRoster::entries() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<DeviceEntry> list;
  for (std::size_t s = 0; s < slots_.size(); ++s) {
    list.push_back(DeviceEntry{static_cast<int>(s), slots_[s].name, slots_[s].present, slots_[s].loop});
  }
  return list;
}

bool DeviceRoster::hasLoop() const {
  return std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.loop; });
}

// With 12 cards and the loop device, port index 9 stays 9, the loop device becomes 10, port
// indexes 10 and 11 become 11 and 12, and an absent device becomes 13.
int DeviceRoster::storedNumber(int index) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (index < 0 || index >= static_cast<int>(slots_.size())) return index;
  const Slot& slot = slots_[index];
  const bool withLoop = hasLoop();
  if (!slot.loop && !slot.present) return cards() + (withLoop ? 1 : 0);
  const int place = slot.loop ? cards() : slot.portIndex;
  if (!withLoop || cards() <= kStoredCardLimit || place < kStoredCardLimit) return place;
  return place == cards() ? kStoredCardLimit : place + 1;
}

int DeviceRoster::listIndex(int storedNumber) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (storedNumber < 0) return storedNumber;
  const bool withLoop = hasLoop();
  int place = storedNumber;
  // Undoes the shift of storedNumber(): with 12 cards, 10 becomes place 12 (the loop device), 11
  // becomes 10, and 13 stays 13, which matches no slot.
  if (withLoop && cards() > kStoredCardLimit && storedNumber >= kStoredCardLimit) {
    place = storedNumber == kStoredCardLimit ? cards() : storedNumber <= cards() ? storedNumber - 1 : storedNumber;
  }
  for (std::size_t s = 0; s < slots_.size(); ++s) {
    const Slot& slot = slots_[s];
    if ((slot.loop && place == cards()) || (!slot.loop && slot.present && slot.portIndex == place)) {
      return static_cast<int>(s);
    }
  }
  // Not below the slot count, so an unmatched number cannot select a slot: 4 with six slots gives
  // 6.
  return std::max(storedNumber, static_cast<int>(slots_.size()));
}

}  // namespace torva
