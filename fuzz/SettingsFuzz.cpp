// The settings files on any content: parsing never fails loudly, a
// callsign stays within its line length, and whatever was read is written
// back in a form that reads back to the same values.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzChecks.h"
#include "ui/SettingsFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);

  torva::DeviceChoices choices;
  torva::parseDeviceChoices(content, choices);
  torva::DeviceChoices again{-7, -7, -7, -7};
  torva::parseDeviceChoices(torva::formatDeviceChoices(choices), again);
  if (!(again == choices)) torva::fuzz::fail("device choices do not read back", choices.txOutputDevice);

  std::string callsign = "NOCALL";
  torva::parseCallsign(content, callsign);
  if (callsign.size() > torva::kCallsignReadLength) torva::fuzz::fail("callsign length", double(callsign.size()));

  const char port = torva::parseKeyingPort(content);
  const char portAgain = torva::parseKeyingPort(torva::formatKeyingPort(port));
  if (port != portAgain) torva::fuzz::fail("keying port does not read back", port);

  const torva::KeyingChoice rig = torva::parseRigControl(content);
  if (rig.rig.port.size() > torva::kRigPortLength) torva::fuzz::fail("rig port length", double(rig.rig.port.size()));
  if (!(torva::parseRigControl(torva::formatRigControl(rig)) == rig)) {
    torva::fuzz::fail("rig control does not read back", rig.rig.model);
  }

  const torva::DeviceNames names = torva::parseDeviceNames(content);
  if (!(torva::parseDeviceNames(torva::formatDeviceNames(names)) == names)) {
    // A line end or carriage return inside a name is the one change allowed.
    for (const std::string& name : names) {
      if (name.find_first_of("\r\n") != std::string::npos) return 0;
    }
    torva::fuzz::fail("device names do not read back", double(names[0].size()));
  }
  const torva::StoredReceiver receiver = torva::parseReceiver(content);
  if (torva::parseReceiver(torva::formatReceiver(receiver)) != receiver) {
    torva::fuzz::fail("receiver does not read back", double(static_cast<int>(receiver)));
  }
  return 0;
}
