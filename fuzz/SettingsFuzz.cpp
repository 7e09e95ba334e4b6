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
  return 0;
}
