#pragma once
// The terminal's front panel: the graph, the SNR, level and squelch meters,
// the squelch slider, the six toggle buttons, the text line and the menus.
// It owns one instance of every subsystem, brings them up in the fixed
// start-up order (startUp), drives displays and meters from its 150 ms
// timer, and on closing runs the stop handshake with the processing thread.
//
// The sound port, the serial-line seam, the serial device list and the
// alert are handed in, so tests run the real window over a simulated port
// and a recording keying seam.

#include <QMainWindow>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/LoopLibrary.h"
#include "audio/SoundDeviceLayer.h"
#include "display/DisplayAveraging.h"
#include "display/GraphRenderer.h"
#include "dsp/CodecAdapter.h"
#include "engine/ProcessingEngine.h"
#include "engine/TerminalState.h"
#include "engine/VornPort.h"

class QAction;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSlider;

namespace torva {

class GraphWidget;
class KeyingPort;
class ProcessingLoop;
class SerialLineControl;
class WavePort;

struct TerminalSetup {
  WavePort* port = nullptr;
  SerialLineControl* serialLines = nullptr;
  // The devices behind keying choices '1'..'8', and where their stable
  // names are looked up for the Set Comport list.
  std::vector<std::string> serialDevices;
  std::string serialByIdDirectory = "/dev/serial/by-id";
  std::filesystem::path settingsDirectory;
  // The only directory the SDR loop library is loaded from.
  std::string loopDirectory;
  // Plays "alert.wav" without waiting; called on the processing thread
  // after the banner has been shown.
  std::function<void()> alert;
  // The device layer's status texts (standard output when empty).
  std::function<void(const char*)> deviceMessages;
  std::chrono::milliseconds startUpPause{1000};
  std::chrono::milliseconds timerInterval{150};
};

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(TerminalSetup setup, QWidget* parent = nullptr);
  ~MainWindow() override;

  // The start-up sequence, ending with the processing thread's start.
  void startUp();
  // The stop handshake; also run by closing the window. Idempotent.
  void shutDown();
  // One tick of the 150 ms timer.
  void timerTick();

  TerminalState& state() { return state_; }
  SoundDeviceLayer& devices() { return devices_; }
  KeyingPort& keying() { return *keying_; }
  const std::string& callsignText() const { return callsignText_; }
  const std::filesystem::path& settingsDirectory() const { return setup_.settingsDirectory; }
  bool processingStarted() const { return processingStarted_; }
  QTimer& timer() { return timer_; }
  // The positions last given to the level and SNR bars, before the bars
  // limit them to their range 0..100.
  int levelBarPosition() const { return levelBarPosition_; }
  int snrBarPosition() const { return snrBarPosition_; }

  void runSoundCardDialog();
  void runComPortDialog();
  void runCallsignDialog();
  void runAboutDialog();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void buildControls();
  void buildMenus();
  void pressTx();
  void toggle(SharedValue<int32_t>& flag) { flag = !flag.load(); }
  void setDisplayMode(int32_t mode) { state_.displayMode = mode; }
  void refreshMeters();
  // Processing thread: the burst banner, then the alert.
  void showBanner(const std::string& text);
  // GUI thread, called by showBanner's blocking queued call.
  Q_INVOKABLE void applyBanner();
  // Any thread: a sound device status line, printed and kept for the text
  // line, which the timer shows.
  void deviceMessage(const char* text);

  TerminalSetup setup_;
  TerminalState state_;
  LoopLibrary loop_;
  SoundDeviceLayer devices_;
  std::unique_ptr<KeyingPort> keying_;
  ProcessingEngine engine_;
  LibraryCodec libraryCodec_;  // the codec library's one encoder and decoder
  CodecAdapter codec_{libraryCodec_};
  VornPort vorn_;
  std::unique_ptr<ProcessingLoop> processing_;
  DisplayAveraging displays_;
  GraphRenderer renderer_;
  QTimer timer_;
  std::string callsignText_ = "NOCALL";

  GraphWidget* graph_ = nullptr;
  QLineEdit* textLine_ = nullptr;
  QLineEdit* snrFigure_ = nullptr;
  QProgressBar* snrBar_ = nullptr;
  QProgressBar* levelBar_ = nullptr;
  QSlider* squelchSlider_ = nullptr;
  QRadioButton* squelchLed_ = nullptr;
  QPushButton* txButton_ = nullptr;

  // GUI-only values of the timer.
  int32_t meterTick_ = 0;
  int32_t snrValue_ = 0;
  int32_t shownSnr_ = 0;
  int32_t shownSquelch_ = 0;
  int levelBarPosition_ = 0;
  int snrBarPosition_ = 0;

  bool processingStarted_ = false;
  bool shutDown_ = false;
  // The banner's blocking call may only start before shutdown begins; the
  // shutdown then delivers any call already on its way before it waits for
  // the thread, so the two can never wait on each other.
  std::mutex bannerLock_;
  bool bannersRefused_ = false;        // guarded by bannerLock_
  std::string pendingBanner_;          // guarded by bannerLock_
  std::atomic<int> bannersInFlight_{0};
  std::mutex messageLock_;
  std::string pendingMessage_;  // guarded by messageLock_; shown and cleared by the timer
};

}  // namespace torva
