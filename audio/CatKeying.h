#pragma once
// Transmitter keying by CAT command through Hamlib, and the rig's dial
// frequency read back for the log.
//
// Every Hamlib call can block for its timeout (a rig switched off, a
// rigctld that accepts and never answers), so none is made on the caller's
// thread: a worker of its own opens the rig, keys and unkeys it and polls
// the dial frequency. The processing thread only hands over the PTT state
// it wants, which never waits for the rig; requests that come faster than
// the rig answers collapse into the latest one.
//
// A rig that cannot be opened or stops answering is reported once, in one
// status line, until it answers again; keying then does nothing, and the
// next key request (or a retry every few seconds) tries to open it again.
// A failed key command is followed by an unkey command, closing the rig
// always unkeys it first.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/KeyingChoice.h"
#include "audio/StatusLines.h"

namespace torva {

// One entry of Hamlib's rig list, for the Rig Control dialog.
struct RigModel {
  int model = 0;     // the number RigChoice::model takes
  std::string name;  // manufacturer and model, as `rigctl -l` shows them
};
// Every model Hamlib knows, in model-number order.
std::vector<RigModel> rigModels();

class CatKeying {
 public:
  // Status lines go to status (standard error when empty), from the worker.
  explicit CatKeying(StatusLines status = {});
  ~CatKeying();  // shutDown()
  CatKeying(const CatKeying&) = delete;
  CatKeying& operator=(const CatKeying&) = delete;

  static constexpr auto kCloseWait = std::chrono::milliseconds(1000);
  static constexpr auto kOpeningWait = std::chrono::milliseconds(50);

  // Unkeys and closes the rig and ends the worker; no status line comes
  // after it, and no rig is opened again. Waits at most kCloseWait for an
  // open rig that does not answer its unkey, kOpeningWait when no rig is
  // open (a rig still being tried); the worker then finishes on its own.
  void shutDown();

  // GUI thread; returns at once. Unkeys and closes any rig, then opens this
  // one (model 0: none), which is keyed from the next key request on.
  void openRig(const RigChoice& choice);
  void closeRig() { openRig(RigChoice{}); }
  // Whether a rig is chosen (it may not answer).
  bool rigChosen() const;

  // Processing thread; never wait for the rig. Nothing happens without a
  // chosen rig.
  void key();
  void unkey();

  // The rig's dial frequency [Hz] as last read, while the rig answers.
  std::optional<double> dialFrequencyHz() const;

  // Tests: waits until the worker has carried out every request made so
  // far (true), or limit passes (false).
  bool settle(std::chrono::milliseconds limit) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace torva
