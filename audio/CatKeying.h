#pragma once
// Transmitter keying by CAT command through Hamlib, and the rig's dial
// frequency read back for the log.
//
// Every Hamlib call can block for its timeout (a rig switched off, a
// rigctld that accepts and never answers), so none is made on the caller's
// thread: a worker of its own opens the rig, keys and unkeys it and polls
// it. The processing thread only hands over the PTT state it wants, which
// never waits for the rig; requests that come faster than the rig answers
// collapse into the latest one.
//
// The link is checked: the rig is asked about once a second (its PTT while
// keyed, its dial while not). A link lost while keyed is reported at once
// and counted, so that the owner ends the transmission; from then on the
// worker tries about once a second to reach the rig again, and every open
// sets the PTT to what is wanted (off first unless keyed is wanted), until
// the rig confirms the unkey. A rig that cannot be opened or stops
// answering is otherwise reported once, in one status line, until it
// answers again. A failed key command is followed by an unkey command;
// closing the rig always unkeys it first.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/HamlibRig.h"
#include "audio/KeyingChoice.h"
#include "audio/StatusLines.h"

namespace torva {

// The status line of a link lost while keyed.
inline constexpr const char* kCatLinkLostText = "CAT link lost while transmitting: the rig may still be keyed";

class CatKeying {
 public:
  // Status lines go to status (standard error when empty), from the worker.
  explicit CatKeying(StatusLines status = {});
  ~CatKeying();  // shutDown()
  CatKeying(const CatKeying&) = delete;
  CatKeying& operator=(const CatKeying&) = delete;

  static constexpr auto kCloseWait = std::chrono::milliseconds(1000);
  static constexpr auto kOpeningWait = std::chrono::milliseconds(50);

  // Before the first openRig: told, on the worker, true before the rig is
  // first keyed and false once its unkey is confirmed (the keying guard).
  void setKeyedListener(std::function<void(bool mayBeKeyed)> listener);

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

  // Whether the rig may be keyed: keyed, or once keyed and its unkey not
  // yet confirmed by the rig.
  bool mayBeKeyed() const;
  // Waits until the rig has confirmed its unkey (true) or limit passes.
  bool waitUnkeyed(std::chrono::milliseconds limit) const;
  // How many times the link was lost while keyed.
  uint64_t linkLossesWhileKeyed() const;

  // The rig's dial frequency [Hz] as last read, while the rig answers.
  std::optional<double> dialFrequencyHz() const;

  // Tests: waits until the worker has carried out every request made so
  // far (true), or limit passes (false).
  bool settle(std::chrono::milliseconds limit) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace torva
