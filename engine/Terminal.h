#pragma once
// The terminal without its window: the shared record, the sound device
// layer, keying (serial lines or CAT), the SDR loop library, the engine
// with the codec and burst library, the processing thread, display
// averaging and the graph renderer, one of each, brought up in the
// terminal's start-up order. It offers the operator's operations and
// tick(), the work of the 150 ms timer. The desktop program maps its
// widgets onto it; the soak and benches drive it the same way.
//
// Threads: everything here is called on one thread (the GUI's), except what
// the processing thread does inside; the two share only the record and the
// device layer's selection requests.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/CatKeying.h"
#include "audio/KeyingChoice.h"
#include "audio/KeyingGuard.h"
#include "audio/KeyingPort.h"
#include "audio/LoopLibrary.h"
#include "audio/SoundDeviceLayer.h"
#include "display/DisplayAveraging.h"
#include "engine/AlertMixer.h"
#include "display/GraphRenderer.h"
#include "dsp/CodecAdapter.h"
#include "dsp/LibraryCodec.h"
#include "engine/ProcessingEngine.h"
#include "engine/ProcessingLoop.h"
#include "engine/TerminalState.h"
#include "engine/EnhancedBurstPort.h"
#include "engine/VornPort.h"
#include "station/HeardLog.h"
#include "station/HeardLogWriter.h"
#include "station/CallsignLine.h"
#include "station/OverTracker.h"
#include "station/Recorder.h"

namespace torva {

class WavePort;

// What the platform hands the terminal.
struct TerminalParts {
  WavePort* port = nullptr;
  SerialLineControl* serialLines = nullptr;
  // The devices behind keying choices '1'..'8'.
  std::vector<std::string> serialDevices;
  // The only directory the SDR loop library is loaded from.
  std::string loopDirectory;
  // Each status line of the sound devices, the keying port, the CAT rig,
  // the loop library, the heard log and the recorder (standard error when
  // empty).
  StatusLines deviceMessages;
  // Processing thread: the "VORN ... TORVA" text of a detected burst; it
  // returns once the text is shown.
  std::function<void(const std::string&)> banner;
  // The voice codec at the engine's blocks; null for the codec library's
  // own (the soak numbers its frames through one of its own).
  VoiceCodecPort* voiceCodec = nullptr;
  // The burst sender and detector; null for the vorn library's own.
  IdBurstPort* idBurst = nullptr;
  // The heard log (ADIF); no log when empty. Written on a thread of its
  // own (see HeardLogWriter), whose status lines also go to deviceMessages.
  std::string heardLogPath{};
  // The keying guard program (torva-keyguard), started once keying is
  // chosen; none when empty.
  std::string keyingGuardProgram{};
  // The steady clock the transmit time-out is measured by.
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

// The choices the settings files hold, read before the start-up.
struct StoredChoices {
  // The four devices as the settings file numbers them; devicesStored is
  // false on a first start, when there is no such file yet.
  bool devicesStored = true;
  int32_t txOutputDevice = 0;
  int32_t voiceInputDevice = 0;
  int32_t voiceOutputDevice = 0;
  int32_t rxInputDevice = 0;
  // Their names in the same order, where known; a listed name wins over
  // the number.
  std::array<std::string, 4> deviceNames{};
  std::string callsign = "NOCALL";
  char keyingPort = '\0';
  KeyingChoice keyingMethod{};  // serial lines on keyingPort unless chosen otherwise; with its time-out
};

class Terminal {
 public:
  static constexpr int kMeterTicks = 5;  // the meters refresh every fifth tick
  // Bounds of the unkey when the processing thread is left behind.
  static constexpr auto kLoopReleaseWait = std::chrono::milliseconds(200);
  static constexpr auto kCatUnkeyWait = std::chrono::milliseconds(1000);
  // A burst's banner stays this long (5 s) before a callsign line replaces it.
  static constexpr int kBannerHoldTicks = 33;

  explicit Terminal(TerminalParts parts);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The start-up up to the timer, in order: the callsign, the device lists
  // (and the loop library), the stored device choices found in them (by
  // name where one is stored, else by number; a name not listed stays
  // chosen, as an absent device that is waited for; a number beyond its
  // list becomes -1), the watch of the device lists, the codec, the keying
  // (the serial port, or the CAT rig, by the stored method), spectrum and
  // modem tables (tuned to 1500 Hz) and the burst library.
  // True when the operator must choose the devices: nothing was stored
  // yet, or a stored device is missing. The caller then asks (after its
  // one-second pause) and starts processing only once the choice is made,
  // so that no audio goes to a device nobody chose.
  bool startUp(const StoredChoices& choices);
  // Last of the start-up.
  void startProcessing();
  bool processingStarted() const { return processingStarted_; }
  // Keyed, with the transmit output playing.
  bool transmitterOnAir() const { return processing_.transmitterOnAir(); }
  // Asks the processing thread to stop without waiting for it.
  void requestStop();
  // The stop handshake (up to 1 s); true when the thread answered in time.
  // A thread that does not end even then is left behind, after the
  // transmitter was unkeyed by every way that does not need it.
  bool stop();
  // stop() left the processing thread behind: this terminal must not be
  // destroyed (the thread may still run in it). finishLeftBehind() then
  // does what the destructor would have done for the files and the rig,
  // and the program ends without destroying the terminal.
  bool processingLeftBehind() const { return processing_.leftBehind(); }
  void finishLeftBehind();

  // What a press of TX did.
  enum class TxPress { Started, Ending, AlreadyEnding };
  TxPress pressTx();
  void toggleSplit();
  void toggleAlc();
  void toggleAnalog();
  void toggleRxId();
  void toggleTxId();
  // Slider position 0..100 (top = 100): threshold = position x 0.15.
  void setSquelchPosition(int position);
  void setDisplayMode(int32_t mode);
  // The constellation display of carrier 0..14.
  void showConstellation(int32_t carrier);
  // Graph clicks: acquire the strongest signal, or tune to a pixel column.
  void requestAcquisition();
  void tuneToColumn(int column);
  // How the transmitter is keyed, from the next transmission on: the serial
  // lines open the keying-port choice, CAT opens the rig (on its own
  // thread), and each method closes the others. The transmit time-out
  // follows the choice's; a choice that changes only the time-out (and a
  // rig not used by its method) leaves the port and the rig as they are,
  // so a transmission stays keyed.
  void setKeyingChoice(const KeyingChoice& choice);
  const KeyingChoice& keyingChoice() const { return keyingChoice_; }
  // The Set Comport choice: kept, and opened when keying is by the serial
  // lines. A port ('1'..'8') means keying by the serial lines; returns
  // whether that changed the method.
  bool chooseKeyingPort(char choice);
  // The rig's dial frequency [Hz] while CAT keying is on and the rig answers.
  std::optional<double> dialFrequencyHz() const;
  // The keying guard, running once keying is chosen (when a program is given).
  const KeyingGuard& keyingGuard() const { return *guard_; }
  // Unkeys every way the transmitter may be keyed, waiting up to a second
  // for the CAT rig: the last thing done on a way out no destructor sees.
  void emergencyUnkey();

  // The longest transmission, counted from the TX press that started it:
  // then tick() ends it as a second press would (txTimedOut), after a
  // countdown in the text line through the last kTimeoutWarning. 0: no
  // limit. Takes effect on the running transmission too. A warning still
  // shown when the over ends otherwise is cleared from the text line.
  static constexpr std::chrono::seconds kTimeoutWarning{10};
  void setTransmitTimeout(std::chrono::seconds limit) { txTimeout_ = limit; }
  std::chrono::seconds transmitTimeout() const { return txTimeout_; }

  // Folded to capitals for the air and the settings file; returns that text.
  const std::string& setCallsign(const std::string& text);
  const std::string& callsign() const { return callsign_; }

  // One tick of the 150 ms timer: the end of a transmission when its
  // countdown runs out, the transmit time-out, display averaging, the heard
  // log (see OverTracker), the received callsign line (see CallsignLine),
  // and every fifth tick the meters. text is what the text line should show
  // now (a status line of a part, which comes first, a time-out line or the
  // callsign line; empty: a time-out warning withdrawn, or the over whose
  // callsign or banner was shown has ended), if anything; the time-out lines
  // also go where the device status lines go.
  struct TickResult {
    bool txTimedOut = false;  // the time-out began the end of the transmission: TX is released
    bool metersRefreshed = false;
    bool levelMoved = false;      // levelBarPosition() has a new value
    bool squelchChanged = false;  // squelchShown() changed
    bool snrChanged = false;      // snr() and snrBarPosition() changed
    std::optional<std::string> text;
    enum class Kind { Status, Callsign, TentativeCallsign };
    Kind textKind = Kind::Status;  // a tentative callsign is shown dimmed
  };
  TickResult tick();
  // GUI thread: a burst's banner is now in the text line.
  void bannerShown() {
    bannerHold_ = kBannerHoldTicks;
    shown_ = Shown::Banner;
  }
  // The meters as last refreshed. Bar positions are not limited to 0..100.
  int levelBarPosition() const { return levelBarPosition_; }
  bool squelchShown() const { return shownSquelch_ != 0; }
  int32_t snr() const { return snrValue_; }  // [dB]
  int snrBarPosition() const { return snrBarPosition_; }

  // Any thread: the alert sound (48000/s, mono) plays on the voice output
  // over what is received.
  void playAlert(std::vector<int16_t> sound) { alert_.play(std::move(sound)); }

  // Before startProcessing: called on the processing thread with the codec
  // bits of every frame received, squelch open or not.
  void setFrameListener(std::function<void(const uint8_t* codecBits)> listener) {
    engine_.setFrameListener(std::move(listener));
  }
  // The receiver at work (the Settings choice); from the GUI thread at any
  // time, taken over at the processing thread's next half-block.
  void setReceiver(ReceiverKind kind) { engine_.setReceiver(kind); }
  ReceiverKind receiver() const { return engine_.receiver(); }

  // The rig's dial frequency [Hz] for the heard log when it does not come
  // from the CAT rig; none: the rig's, when CAT keying reads it.
  void setDialFrequency(std::optional<double> hz) { dialFrequencyHz_ = hz; }

  // Recording of the radio audio into timestamped WAV files in directory;
  // false (with a status line) when the folder cannot be made.
  bool startRecording(const std::string& directory);
  void stopRecording() { recorder_.stop(); }
  bool recording() const { return recorder_.active(); }
  long recordingDroppedBlocks() const { return recorder_.droppedBlocks(); }

  TerminalState& state() { return state_; }
  const TerminalState& state() const { return state_; }
  SoundDeviceLayer& devices() { return devices_; }
  KeyingPort& keying() { return keying_; }
  CatKeying& cat() { return cat_; }
  DisplayAveraging& displays() { return displays_; }
  GraphRenderer& renderer() { return renderer_; }
  // The meters' SNR figure from phaseErrorPower [dB]: 0 below 0.01.
  static int32_t snrFromPhaseErrorPower(double power);

 private:
  // The unkey of stop() when the processing thread is left behind.
  void unkeyLeftBehind();
  void deviceMessage(const char* text);
  // Where every part's status lines go: deviceMessage.
  StatusLines statusLines() {
    return [this](const char* text) { deviceMessage(text); };
  }
  // The heard log's and the callsign line's part of a tick.
  void noteCallsigns();
  // The callsign line into the text line when it changed, unless a status
  // line came this tick or a banner is held.
  void showCallsignLine(TickResult& result);
  // The transmission ends at once, as when its countdown runs out.
  void endTransmission();
  // The time-out's part of a tick: its warning, or the end of the transmission.
  void checkTransmitTimeout(TickResult& result);

  TerminalParts parts_;
  TerminalState state_;
  LoopLibrary loop_;
  SoundDeviceLayer devices_;
  // Shared with the keying parts' listeners, which may outlive us on a
  // CAT worker left to finish by itself.
  std::shared_ptr<KeyingGuard> guard_;
  KeyingPort keying_;
  CatKeying cat_;  // after the processing thread has stopped, it unkeys and closes the rig
  KeyingChoice keyingChoice_;
  bool keyingOpened_ = false;  // setKeyingChoice has opened the keying once
  Recorder recorder_;  // before the processing loop, which records into it
  ProcessingEngine engine_;
  LibraryCodec libraryCodec_;  // the codec library's one encoder and decoder
  CodecAdapter codec_{libraryCodec_};
  VornPort vorn_;
  EnhancedBurstPort burstDetector_;  // what RXID listens with
  AlertMixer alert_;
  ProcessingLoop processing_;
  DisplayAveraging displays_;
  GraphRenderer renderer_;
  std::string callsign_ = "NOCALL";
  bool processingStarted_ = false;

  int32_t meterTick_ = 0;
  int bannerHold_ = 0;  // ticks left before a callsign line may replace the banner
  int32_t snrValue_ = 0;  // [dB] as shown
  int32_t shownSquelch_ = 0;
  int levelBarPosition_ = 0;
  int snrBarPosition_ = 0;

  std::optional<HeardLogWriter> heardLog_;  // the tick only queues records: the file is written on its own thread
  OverTracker overs_;
  int callsignLinesSeen_ = 0;
  CallsignLine callsignLine_{SquelchHang::kHold};
  bool callsignLineChanged_ = false;  // not yet in the text line
  enum class Shown { Status, Banner, Callsign };
  Shown shown_ = Shown::Status;  // what the text line shows
  uint64_t catLinkLossesSeen_ = 0;
  std::optional<double> dialFrequencyHz_;  // [Hz]

  std::chrono::seconds txTimeout_{std::chrono::minutes(KeyingChoice{}.txTimeoutMinutes)};  // 0: none
  // When the TX press started the transmission on air; none while receiving
  // or once its end is under way.
  std::optional<std::chrono::steady_clock::time_point> txStartedAt_;
  int64_t warnedSeconds_ = 0;  // the seconds the warning shows; 0: none shown

  uint64_t lastResortArming_ = 0;

  std::mutex messageLock_;
  std::string pendingMessage_;  // guarded by messageLock_; taken by tick()
};

}  // namespace torva
