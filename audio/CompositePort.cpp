/*
 * Joins two backends' device lists into one numbering and opens streams by it. Listing replaces
 * that direction's table of backend and index pairs; opening looks the number up there, listing
 * first if that direction never was. A number therefore holds only until its direction is listed
 * again.
 */
#include "audio/CompositePort.h"

#include <optional>
#include <utility>

namespace torva {

CompositePort::CompositePort() : CompositePort(PulsePort::Options{}, PortAudioPort::Options{}) {}

CompositePort::CompositePort(PulsePort::Options pulse, PortAudioPort::Options portAudio)
    : pulse_(std::move(pulse)), portAudio_(portAudio) {}

std::vector<std::string> CompositePort::deviceNames(WaveDirection direction) {
  std::vector<std::string> names = pulse_.deviceNames(direction);
  std::vector<Entry> entries;
  for (int i = 0; i < static_cast<int>(names.size()); ++i) entries.push_back(Entry{Backend::Pulse, i});
  // A card the server holds is busy, fails the format check, and is left
  // out: it is already listed through the server.
  const std::vector<std::string> hardware = portAudio_.deviceNames(direction);
  for (int i = 0; i < static_cast<int>(hardware.size()); ++i) {
    // A skipped device leaves a gap: with two server names and hardware 0 not free, hardware 1
    // gets position 2 but keeps index 1.
    if (!portAudio_.deviceFree(direction, i)) continue;
    names.push_back(hardware[static_cast<size_t>(i)]);
    entries.push_back(Entry{Backend::PortAudio, i});
  }
  std::lock_guard lock(mutex_);
  if (direction == WaveDirection::Input) {
    inputs_ = std::move(entries);
    listedInputs_ = true;
  } else {
    outputs_ = std::move(entries);
    listedOutputs_ = true;
  }
  return names;
}

std::unique_ptr<WaveStream> CompositePort::open(WaveDirection direction, int device, int blockLength,
                                                std::function<void()> wake) {
  if (device < 0) {
    // wake is copied here, since the fallback below still needs it.
    if (std::unique_ptr<WaveStream> stream = pulse_.open(direction, -1, blockLength, wake)) return stream;
    return portAudio_.open(direction, -1, blockLength, std::move(wake));
  }
  const bool input = direction == WaveDirection::Input;
  bool known;
  {
    std::lock_guard lock(mutex_);
    known = input ? listedInputs_ : listedOutputs_;
  }
  // Called with mutex_ released, because deviceNames locks it itself.
  if (!known) deviceNames(direction);
  std::optional<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    const std::vector<Entry>& entries = input ? inputs_ : outputs_;
    // Copied out so that no backend opens under the lock; a number past the end leaves entry
    // empty.
    if (static_cast<size_t>(device) < entries.size()) entry = entries[static_cast<size_t>(device)];
  }
  if (!entry) return nullptr;
  if (entry->backend == Backend::Pulse) return pulse_.open(direction, entry->index, blockLength, std::move(wake));
  return portAudio_.open(direction, entry->index, blockLength, std::move(wake));
}

}  // namespace torva
