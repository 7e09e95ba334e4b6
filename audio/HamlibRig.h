#pragma once
// A Hamlib rig opened with our settings: a short command timeout and no
// retries (every call may block for that long), nothing cached, no chatter
// on standard error. Shared by CAT keying and the keying guard, so both
// reach a rig the same way. Not thread-safe per rig: one thread uses it.

#include <string>
#include <vector>

#include "audio/KeyingChoice.h"

struct s_rig;

namespace torva {

// Longest a single rig command may take [ms]. Hamlib's own defaults reach
// seconds (a silent rigctld holds an open for 20 s); a rig that answers at
// all does so in well under this, and an unkey must get through quickly.
inline constexpr int kRigCommandTimeoutMs = 400;

class HamlibRig {
 public:
  HamlibRig() = default;
  ~HamlibRig() { close(); }
  HamlibRig(const HamlibRig&) = delete;
  HamlibRig& operator=(const HamlibRig&) = delete;

  // Opens choice's rig; 0, or the Hamlib error code (negative). A model
  // Hamlib does not know gives kUnknownModel.
  static constexpr int kUnknownModel = -1000;
  int open(const RigChoice& choice);
  bool isOpen() const { return rig_ != nullptr; }
  // Unkeys nothing: callers say what the rig must be left in first.
  void close();

  // Hamlib's result codes: 0 or negative.
  int setPtt(bool keyed);
  int readPtt(bool& keyed);
  int readDial(double& hz);

 private:
  s_rig* rig_ = nullptr;
};

// What a Hamlib error code means, for a status line.
std::string rigProblemText(int code);
// Whether a command that failed with this code still shows a rig that
// answers (it only cannot do that).
bool rigLinkStillUp(int code);
// Whether the rig cannot do the command at all (no PTT read-back, say).
bool rigCannotDo(int code);
// One entry of Hamlib's rig list, for the Rig Control dialog.
struct RigModel {
  int model = 0;     // the number RigChoice::model takes
  std::string name;  // manufacturer and model, as `rigctl -l` shows them
};
// Every model Hamlib knows, in model-number order.
std::vector<RigModel> rigModels();

// "the rig (Hamlib model N) at PORT".
std::string describeRig(const RigChoice& choice);

}  // namespace torva
