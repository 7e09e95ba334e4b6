/*
 * Merges the device lists of two backends into one numbering per direction and opens a stream on
 * whichever backend owns a number. list() builds the names and a parallel vector of entries, and
 * open() looks a number up in the entries of the latest list. The mutex covers only these maps:
 * the backends are called with it released, so a listing under way does not block a lookup.
 */
#include "audio/CompositePort.h"

#include <optional>
#include <utility>

namespace torva {

CompositePort::CompositePort() : CompositePort(PulsePort::Options{}, PortAudioPort::Options{}) {}

CompositePort::CompositePort(PulsePort::Options pulse, PortAudioPort::Options portAudio)
    : pulse_(std::move(pulse)), portAudio_(portAudio) {}

std::vector<std::string> CompositePort::deviceNames(WaveDirection direction) { return list(direction, true); }

// The hardware is probed here only when this direction has not been listed yet, as nothing is kept
// to reuse.
std::vector<std::string> CompositePort::relistDevices(WaveDirection direction) {
  bool listed;
  {
    std::lock_guard lock(mutex_);
    listed = direction == WaveDirection::Input ? listedInputs_ : listedOutputs_;
  }
  return list(direction, !listed);
}

std::vector<std::string> CompositePort::list(WaveDirection direction, bool probeHardware) {
  const bool input = direction == WaveDirection::Input;
  std::vector<std::string> names = probeHardware ? pulse_.deviceNames(direction) : pulse_.relistDevices(direction);
  std::vector<Entry> entries;
  for (int i = 0; i < static_cast<int>(names.size()); ++i) entries.push_back(Entry{Backend::Pulse, i});
  std::vector<Entry> hardwareEntries;
  std::vector<std::string> hardwareNames;
  if (probeHardware) {
    // A card the server holds is busy, fails the format check, and is left
    // out: it is already listed through the server.
    const std::vector<std::string> hardware = portAudio_.deviceNames(direction);
    for (int i = 0; i < static_cast<int>(hardware.size()); ++i) {
      // The entry keeps i, PortAudio's own index, not the place after filtering: with three server
      // devices and hardware 0 and 2 free, numbers 3 and 4 map to hardware 0 and 2.
      if (!portAudio_.deviceFree(direction, i)) continue;
      hardwareNames.push_back(hardware[static_cast<size_t>(i)]);
      hardwareEntries.push_back(Entry{Backend::PortAudio, i});
    }
  }
  std::lock_guard lock(mutex_);
  if (probeHardware) {
    (input ? hardwareInputs_ : hardwareOutputs_) = std::move(hardwareEntries);
    (input ? hardwareInputNames_ : hardwareOutputNames_) = std::move(hardwareNames);
  }
  const std::vector<Entry>& keptEntries = input ? hardwareInputs_ : hardwareOutputs_;
  const std::vector<std::string>& keptNames = input ? hardwareInputNames_ : hardwareOutputNames_;
  entries.insert(entries.end(), keptEntries.begin(), keptEntries.end());
  names.insert(names.end(), keptNames.begin(), keptNames.end());
  (input ? inputs_ : outputs_) = std::move(entries);
  (input ? listedInputs_ : listedOutputs_) = true;
  return names;
}

std::unique_ptr<WaveStream> CompositePort::open(WaveDirection direction, int device, int blockLength,
                                                std::function<void()> wake) {
  if (device < 0) {
    // wake is copied for this attempt because PortAudio still needs it if the server gives no
    // stream.
    if (std::unique_ptr<WaveStream> stream = pulse_.open(direction, -1, blockLength, wake)) return stream;
    return portAudio_.open(direction, -1, blockLength, std::move(wake));
  }
  const bool input = direction == WaveDirection::Input;
  bool known;
  {
    std::lock_guard lock(mutex_);
    known = input ? listedInputs_ : listedOutputs_;
  }
  // deviceNames() takes the mutex itself, so the lock above has to be released first.
  if (!known) deviceNames(direction);
  std::optional<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    const std::vector<Entry>& entries = input ? inputs_ : outputs_;
    // The entry is copied out so that opening runs unlocked; a number past the end leaves it empty
    // and yields no stream.
    if (static_cast<size_t>(device) < entries.size()) entry = entries[static_cast<size_t>(device)];
  }
  if (!entry) return nullptr;
  if (entry->backend == Backend::Pulse) return pulse_.open(direction, entry->index, blockLength, std::move(wake));
  return portAudio_.open(direction, entry->index, blockLength, std::move(wake));
}

}  // namespace torva
