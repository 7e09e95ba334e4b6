#pragma once
// The terminal's front panel: the graph, the SNR, level and squelch meters,
// the squelch slider, the six toggle buttons, the text line and the menus,
// mapped onto the Terminal, which does the work. The window reads the
// settings files, runs the start-up with its pause and dialog, shows what
// the Terminal's 150 ms tick gives, and on closing runs the stop handshake.
//
// The sound port, the serial-line seam, the serial device list and the
// alert are handed in, so tests run the real window over a simulated port
// and a recording keying seam.

#include <QMainWindow>
#include <QStringList>
#include <QTimer>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/Terminal.h"
#include "ui/OnAirIndicator.h"

class QAction;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSlider;

namespace torva {

class AlertPlayer;
class FrequencyScale;
class GraphWidget;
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
  // Where "alert.wav" is looked for, in order; it plays on the voice output.
  std::vector<std::filesystem::path> alertDirectories;
  // Called on the processing thread each time the alert is asked for,
  // after the banner has been shown.
  std::function<void()> alert;
  // The device layer's status texts (standard error when empty).
  std::function<void(const char*)> deviceMessages;
  // The heard log (ADIF); none when empty. Recordings go into their folder
  // (Recorder::defaultDirectory() when empty).
  std::string heardLogPath;
  std::string recordingsDirectory;
  // The keying guard program; none when empty.
  std::string keyingGuardProgram;
  // The steady clock the transmit time-out is measured by.
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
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

  Terminal& terminal() { return *terminal_; }
  TerminalState& state() { return terminal_->state(); }
  SoundDeviceLayer& devices() { return terminal_->devices(); }
  KeyingPort& keying() { return terminal_->keying(); }
  const std::string& callsignText() const { return terminal_->callsign(); }
  const std::filesystem::path& settingsDirectory() const { return setup_.settingsDirectory; }
  bool processingStarted() const { return terminal_->processingStarted(); }
  QTimer& timer() { return timer_; }
  // The positions last given to the level and SNR bars, before the bars
  // limit them to their range 0..100.
  int levelBarPosition() const { return terminal_->levelBarPosition(); }
  int snrBarPosition() const { return terminal_->snrBarPosition(); }

  // True when the operator confirmed a choice.
  bool runSoundCardDialog();
  static constexpr const char* kChooseDevicesText = "Choose the sound devices under Sound to start receiving.";
  void runComPortDialog();
  void runRigControlDialog();
  void runReceiverDialog();
  void runCallsignDialog();
  void runAboutDialog();
  // The Record toggle: the radio audio into timestamped WAV files.
  void setRecording(bool on);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void buildControls();
  void layOut(QWidget* panel, const std::array<QGroupBox*, 3>& groups, const std::array<QPushButton*, 5>& buttons);
  // The remembered size (else the layout's own), within the available
  // geometry of the screen under the pointer, centred on it.
  void placeOnScreen();
  // Once framed: the whole frame inside its screen's available geometry.
  void keepOnScreen();
  // On closing: "window.txt", when the operator changed the size.
  void rememberSize();
  void buildMenus();
  void pressTx();
  void showMeters(const Terminal::TickResult& tick);
  // Checks the Display menu entry of the display now shown.
  void showDisplayChoice();
  // Into the text line, as the tick's text kinds are shown.
  void showInTextLine(const QString& text, Terminal::TickResult::Kind kind);
  // Processing thread: the burst banner, then the alert.
  void showBanner(const std::string& text);
  // GUI thread, called by showBanner's blocking queued call.
  Q_INVOKABLE void applyBanner();

  TerminalSetup setup_;
  std::unique_ptr<Terminal> terminal_;
  std::unique_ptr<AlertPlayer> alertPlayer_;
  QTimer timer_;

  GraphWidget* graph_ = nullptr;
  FrequencyScale* scale_ = nullptr;
  // The size the window was given before the operator touched it.
  QSize initialSize_;
  bool framed_ = false;
  QLabel* frequency_ = nullptr;
  struct DisplayAction {
    QAction* action;
    int32_t mode;
    int32_t carrier;  // -1: any
  };
  std::vector<DisplayAction> displayActions_;
  QLineEdit* textLine_ = nullptr;
  QStringList messages_;  // the last status lines, oldest first
  QLineEdit* snrFigure_ = nullptr;
  QProgressBar* snrBar_ = nullptr;
  QProgressBar* levelBar_ = nullptr;
  QSlider* squelchSlider_ = nullptr;
  QRadioButton* squelchLed_ = nullptr;
  QPushButton* txButton_ = nullptr;
  OnAirIndicator onAir_;
  QAction* recordAction_ = nullptr;

  bool shutDown_ = false;
  bool startUpDone_ = false;
  // The banner's blocking call may only start before shutdown begins; the
  // shutdown then delivers any call already on its way before it waits for
  // the thread, so the two can never wait on each other.
  std::mutex bannerLock_;
  bool bannersRefused_ = false;        // guarded by bannerLock_
  std::string pendingBanner_;          // guarded by bannerLock_
  std::atomic<int> bannersInFlight_{0};
};

}  // namespace torva
