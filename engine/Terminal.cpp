#include "engine/Terminal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "audio/LastResort.h"
#include "vorn/vorn.h"

namespace torva {

Terminal::Terminal(TerminalParts parts)
    : parts_(std::move(parts)),
      loop_(statusLines()),
      devices_(*parts_.port, loop_, statusLines()),
      guard_(std::make_shared<KeyingGuard>(statusLines())),
      keying_(parts_.serialDevices, *parts_.serialLines, statusLines()),
      cat_(statusLines()),
      recorder_(statusLines()),
      engine_(state_),
      processing_(state_, engine_, devices_, keying_, cat_, &recorder_),
      displays_(state_) {
  processing_.setAlertMixer(&alert_);
  keying_.setKeyedListener([guard = guard_](bool keyed) { guard->setSerialKeyed(keyed); });
  cat_.setKeyedListener([guard = guard_](bool keyed) { guard->setCatKeyed(keyed); });
  lastResortArming_ = armLastResort([this] { emergencyUnkey(); });
  if (!parts_.heardLogPath.empty()) {
    heardLog_.emplace(parts_.heardLogPath, statusLines());
  }
}

Terminal::~Terminal() {
  stop();
  // What the log still owes is written, within a bound, while its status
  // lines still find the terminal.
  heardLog_.reset();
  // Its last status line must find the rest of the terminal still here.
  cat_.shutDown();
  disarmLastResort(lastResortArming_);
}

void Terminal::emergencyUnkey() {
  devices_.setLoopPtt(0);
  keying_.lowerLines();
  cat_.unkey();
  cat_.waitUnkeyed(std::chrono::milliseconds(1000));
}

bool Terminal::startUp(const StoredChoices& choices) {
  setCallsign(choices.callsign);

  devices_.enumerateSoundDevices(kDeviceRate, parts_.loopDirectory);
  bool reselect = !choices.devicesStored;
  auto find = [this, &reselect](SharedValue<int32_t>& index, WaveDirection direction, int32_t number,
                                const std::string& name) {
    const int count = direction == WaveDirection::Input ? devices_.inputDeviceCount() : devices_.outputDeviceCount();
    int found = name.empty() ? devices_.listIndex(direction, number) : devices_.deviceIndex(direction, name);
    if (!name.empty() && (found < 0 || !devices_.devicePresent(direction, found))) {
      // Kept and waited for under its name, never replaced by another device.
      found = devices_.rememberDevice(direction, name);
      reselect = true;
    } else if (found >= count) {
      found = -1;  // a number without a name: nothing marked, nothing taken in its place
      reselect = true;
    }
    index = found;
  };
  if (choices.devicesStored) {
    find(state_.txOutputDevice, WaveDirection::Output, choices.txOutputDevice, choices.deviceNames[0]);
    find(state_.voiceInputDevice, WaveDirection::Input, choices.voiceInputDevice, choices.deviceNames[1]);
    find(state_.voiceOutputDevice, WaveDirection::Output, choices.voiceOutputDevice, choices.deviceNames[2]);
    find(state_.rxInputDevice, WaveDirection::Input, choices.rxInputDevice, choices.deviceNames[3]);
  } else {
    // Nothing chosen yet: the dialog opens with no device marked.
    state_.txOutputDevice = -1;
    state_.voiceInputDevice = -1;
    state_.voiceOutputDevice = -1;
    state_.rxInputDevice = -1;
  }
  devices_.watchDevices();

  if (parts_.voiceCodec != nullptr) {
    engine_.setVoiceCodec(parts_.voiceCodec);
  } else {
    codec_.codecInit();
    engine_.setVoiceCodec(&codec_);
  }
  state_.keyingPortChoice = choices.keyingPort;
  setKeyingChoice(choices.keyingMethod);
  // The graph's pens and picture header are the renderer's constants.
  engine_.initSpectrumTables();
  engine_.modemInit();
  if (parts_.idBurst != nullptr) {
    engine_.setIdBurst(parts_.idBurst, parts_.banner);
  } else {
    init_vorn();
    engine_.setIdBurst(&vorn_, parts_.banner);
  }
  engine_.setBurstDetector(&burstDetector_);
  return reselect;
}

void Terminal::startProcessing() {
  processing_.start();
  processingStarted_ = true;
}

void Terminal::requestStop() {
  state_.rxActive = 0;
  state_.txActive = 0;
  state_.engineRunning = 0;
}

bool Terminal::stop() {
  const bool answered = processing_.stop();
  if (processing_.leftBehind()) {
    unkeyLeftBehind();
    return answered;
  }
  recorder_.stop();  // after the thread: its last blocks go into the files
  return answered;
}

void Terminal::unkeyLeftBehind() {
  // Serial lines and CAT do not go through the stuck thread.
  keying_.lowerLines();
  cat_.unkey();
  // The loop library's PTT only through the library, which may be the one
  // that is stuck.
  if (!loop_.releasePttWithin(kLoopReleaseWait)) {
    deviceMessage("SDR loop library does not answer: its PTT could not be released.");
  }
  cat_.waitUnkeyed(kCatUnkeyWait);
}

void Terminal::finishLeftBehind() {
  heardLog_.reset();
  cat_.shutDown();
  disarmLastResort(lastResortArming_);
}

bool Terminal::startRecording(const std::string& directory) { return recorder_.start(directory); }

void Terminal::noteCallsigns() {
  std::optional<std::string> line;
  const int lines = engine_.completedCallsignLines();
  if (lines != callsignLinesSeen_) {
    callsignLinesSeen_ = lines;
    char text[CallsignChannel::kLineCapacity];
    if (engine_.takeCallsignLine(text) > 0) line = std::string(text);
  }
  const bool whole = engine_.lastCallsignLineWhole();
  const bool open = state_.squelchOpen == 1;
  const auto now = std::chrono::steady_clock::now();
  // Our own transmission is no part of the over heard.
  const bool receiving = open && state_.rxActive == 1;
  if (callsignLine_.observe(now, receiving, receiving ? line : std::nullopt, whole)) callsignLineChanged_ = true;
  const auto call = overs_.observe(now, open, open ? line : std::nullopt, state_.signalToNoise, whole);
  if (!call || !heardLog_) return;
  // A dial given by the caller, else the CAT rig's as last read.
  const std::optional<double> dial = dialFrequencyHz_.has_value() ? dialFrequencyHz_ : dialFrequencyHz();
  heardLog_->add(
      heardEntry(*call, *line, std::chrono::system_clock::now(), overs_.overSnrDb(), state_.centreFrequency, dial));
}

void Terminal::showCallsignLine(TickResult& result) {
  if (result.text) {
    shown_ = Shown::Status;
    return;
  }
  if (bannerHold_ > 0) return;
  // A banner held long enough goes with its over.
  if (shown_ == Shown::Banner && !callsignLine_.overRunning()) callsignLineChanged_ = true;
  if (!callsignLineChanged_) return;
  callsignLineChanged_ = false;
  const std::string& text = callsignLine_.text();
  // An over's end clears its callsign or banner, never a status line.
  if (text.empty() && shown_ == Shown::Status) return;
  shown_ = Shown::Callsign;
  result.text = text;
  const bool tentative = !text.empty() && !callsignLine_.confirmed();
  result.textKind = tentative ? TickResult::Kind::TentativeCallsign : TickResult::Kind::Callsign;
}

Terminal::TxPress Terminal::pressTx() {
  if (state_.txStopCountdown >= 0) return TxPress::AlreadyEnding;
  if (state_.rxActive == 1) {
    state_.rxActive = 0;
    state_.txActive = 1;
    state_.savedDisplayMode = state_.displayMode.load();
    state_.displayMode = kDisplayScope;
    txStartedAt_ = parts_.clock();
    return TxPress::Started;
  }
  state_.txStopCountdown = 4;
  txStartedAt_.reset();
  return TxPress::Ending;
}

void Terminal::checkTransmitTimeout(TickResult& result) {
  // Ended some other way (the stop handshake), or ending already.
  if (state_.txActive != 1 || state_.rxActive != 0 || state_.txStopCountdown >= 0) txStartedAt_.reset();
  int64_t secondsLeft = 0;  // rounded up, while the warning is due; else 0
  if (txStartedAt_ && txTimeout_ > std::chrono::seconds::zero()) {
    const auto left = txTimeout_ - (parts_.clock() - *txStartedAt_);
    if (left <= std::chrono::steady_clock::duration::zero()) {
      warnedSeconds_ = 0;
      pressTx();  // the Ending path, as the operator's second press
      result.txTimedOut = true;
      char line[64];
      std::snprintf(line, sizeof line, "Transmit time-out: unkeyed after %lld s",
                    static_cast<long long>(txTimeout_.count()));
      deviceMessage(line);
      return;
    }
    secondsLeft = std::chrono::ceil<std::chrono::seconds>(left).count();
    if (secondsLeft > kTimeoutWarning.count()) secondsLeft = 0;
  }
  // A line only when the whole seconds change; a warning no longer due (the
  // over ended by TX, the time-out made longer or turned off) is withdrawn.
  if (secondsLeft == warnedSeconds_) return;
  warnedSeconds_ = secondsLeft;
  if (secondsLeft == 0) {
    result.text = std::string();
    return;
  }
  char line[64];
  std::snprintf(line, sizeof line, "Transmit time-out in %lld s", static_cast<long long>(secondsLeft));
  deviceMessage(line);
}

namespace {
void toggle(SharedValue<int32_t>& flag) { flag = !flag.load(); }
}  // namespace

void Terminal::toggleSplit() {
  toggle(state_.splitMode);
  // Raised after the flag, so that the retune comes after the change of mode.
  state_.retunePending = 1;
}
void Terminal::toggleAlc() { toggle(state_.alcEnabled); }
void Terminal::toggleAnalog() { toggle(state_.analogMode); }
void Terminal::toggleRxId() { toggle(state_.detectIdBurst); }
void Terminal::toggleTxId() { toggle(state_.sendIdBurst); }

// The product is truncated, so positions 0 to 6 all give threshold 0, at which squelchDecision
// never opens; 7 gives 1 (1.05) and 100 gives 15.
void Terminal::setSquelchPosition(int position) { state_.squelchThreshold = static_cast<int32_t>(position * 0.15); }

void Terminal::setDisplayMode(int32_t mode) { state_.displayMode = mode; }

void Terminal::showConstellation(int32_t carrier) {
  setDisplayMode(kDisplayConstellation);
  state_.selectedCarrier = carrier;
}

void Terminal::requestAcquisition() { displays_.requestAcquisition(); }

void Terminal::tuneToColumn(int column) { displays_.tuneToBin(static_cast<uint16_t>(column)); }

void Terminal::setKeyingChoice(const KeyingChoice& choice) {
  // Reopening unkeys until the next transmission: a new time-out alone must
  // not cut a transmission on air. The rig matters to CAT only (the dialog
  // fills it in whatever the method).
  const bool sameKeying = choice.method == keyingChoice_.method &&
                          (choice.method != PttMethod::Cat || choice.rig == keyingChoice_.rig);
  const bool timeoutOnly =
      keyingOpened_ && sameKeying && choice.txTimeoutMinutes != keyingChoice_.txTimeoutMinutes;
  keyingChoice_ = choice;
  setTransmitTimeout(std::chrono::minutes(choice.txTimeoutMinutes));
  if (timeoutOnly) return;
  keyingOpened_ = true;
  const bool serial = choice.method == PttMethod::Serial;
  keying_.openKeyingPort(serial ? state_.keyingPortChoice.load() : '0');
  if (choice.method == PttMethod::Cat) {
    cat_.openRig(choice.rig);
  } else {
    cat_.closeRig();
  }
  guard_->guardSerial(keying_.openPath());
  guard_->guardRig(choice.method == PttMethod::Cat ? choice.rig : RigChoice{});
  const bool keyed = choice.method == PttMethod::Cat || keying_.isOpen();
  if (keyed && !parts_.keyingGuardProgram.empty()) guard_->start(parts_.keyingGuardProgram);
}

bool Terminal::chooseKeyingPort(char choice) {
  state_.keyingPortChoice = choice;
  const bool toSerial = choice >= '1' && choice <= '8' && keyingChoice_.method != PttMethod::Serial;
  KeyingChoice next = keyingChoice_;
  if (toSerial) next.method = PttMethod::Serial;
  setKeyingChoice(next);
  return toSerial;
}

std::optional<double> Terminal::dialFrequencyHz() const {
  if (keyingChoice_.method != PttMethod::Cat) return std::nullopt;
  return cat_.dialFrequencyHz();
}

const std::string& Terminal::setCallsign(const std::string& text) {
  callsign_ = engine_.setCallsign(text);
  return callsign_;
}

// The decibels are truncated towards zero: a power of 0.02 gives 28 (28.75), and 0.01 gives 31,
// the highest figure possible. Powers well above 15 come out negative, and a power that is not a
// number fails the comparison and gives 0.
int32_t Terminal::snrFromPhaseErrorPower(double power) {
  return power >= 0.01 ? static_cast<int32_t>(10.0 * std::log10(15.0 / power)) : 0;
}

void Terminal::endTransmission() {
  state_.clickAction = 0;
  state_.txActive = 0;
  state_.rxActive = 1;
  state_.displayMode = state_.savedDisplayMode.load();
}

Terminal::TickResult Terminal::tick() {
  TickResult result;
  if (state_.txStopCountdown >= 0) {
    state_.txStopCountdown = state_.txStopCountdown - 1;
    if (state_.txStopCountdown == 0 && state_.txActive == 1) endTransmission();
  }
  // The CAT link went while keyed: the over ends on our side at once (the
  // worker goes on unkeying the rig until it confirms).
  if (const uint64_t losses = cat_.linkLossesWhileKeyed(); losses != catLinkLossesSeen_) {
    catLinkLossesSeen_ = losses;
    if (state_.txActive == 1) endTransmission();
  }
  checkTransmitTimeout(result);
  {
    // A device lost or back: the operator sees it where the banner goes.
    std::lock_guard<std::mutex> g(messageLock_);
    if (!pendingMessage_.empty()) {
      result.text = pendingMessage_;
      pendingMessage_.clear();
    }
  }
  displays_.updateDisplays();
  if (bannerHold_ > 0) --bannerHold_;
  noteCallsigns();
  showCallsignLine(result);
  if (++meterTick_ < kMeterTicks) return result;
  meterTick_ = 0;
  result.metersRefreshed = true;

  const int32_t peak = state_.peakLevel;
  if (peak >= 0) {
    levelBarPosition_ = peak / 320;
    result.levelMoved = true;
  }
  state_.peakLevel = -1;

  const int32_t open = state_.squelchOpen;
  if (open != shownSquelch_) {
    shownSquelch_ = open;
    result.squelchChanged = true;
  }

  // The standard receiver's figure as it always was; the enhanced one's
  // estimate to the nearest dB.
  const int32_t snr = engine_.receiver() == ReceiverKind::Standard
                          ? snrFromPhaseErrorPower(state_.phaseErrorPower)
                          : static_cast<int32_t>(std::lround(std::max(0.0, double(state_.signalToNoise))));
  if (snr != snrValue_) {
    snrValue_ = snr;
    snrBarPosition_ = 4 * snr;
    result.snrChanged = true;
  }

  return result;
}

// The handler runs before the lock is taken, so a slow one does not hold up tick. Each message
// reaches the handler or standard error, but the text line gets just the latest, since a new one
// replaces any that tick has not yet taken.
void Terminal::deviceMessage(const char* text) {
  if (parts_.deviceMessages) {
    parts_.deviceMessages(text);
  } else {
    std::fprintf(stderr, "%s\n", text);
  }
  std::lock_guard<std::mutex> g(messageLock_);
  pendingMessage_ = text;
}

}  // namespace torva
