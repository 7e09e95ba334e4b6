#include "ui/MainWindow.h"

#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QStyle>

#include <cmath>
#include <cstdio>
#include <thread>

#include "engine/TuningReadout.h"
#include "torva/Version.h"
#include "ui/AlertPlayer.h"
#include "ui/Dialogs.h"
#include "ui/GraphWidget.h"
#include "ui/SettingsFiles.h"

namespace torva {

namespace {

// Dialog units of the window's 8-point font in pixels: the graph's 267 x 160
// units come out at exactly 400 x 260.
QRect units(int x, int y, int width, int height) {
  return QRect(x * 3 / 2, y * 13 / 8, width * 3 / 2, height * 13 / 8);
}

// A pressed toggle must not be mistaken for a released one, and a
// transmitting terminal is red.
constexpr const char* kPanelStyle =
    "QPushButton:checked { background-color: #2e7d32; color: white; font-weight: bold;"
    " border: 2px inset #1b5e20; }"
    "QPushButton#analog:checked { background-color: #ef6c00; border-color: #b53d00; }"
    "QPushButton#tx[onAir=\"true\"] { background-color: #c62828; color: white; font-weight: bold;"
    " border: 2px inset #8e0000; }";

QIcon terminalIcon() {
  QPixmap picture(64, 64);
  picture.fill(Qt::black);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(0, 255, 0), 4));
  for (int i = 0; i < 5; ++i) {
    const int x = 10 + i * 11;
    const int h = (i % 2 == 0) ? 36 : 20;
    painter.drawLine(x, 32 - h / 2, x, 32 + h / 2);
  }
  return QIcon(picture);
}

}  // namespace

MainWindow::MainWindow(TerminalSetup setup, QWidget* parent)
    : QMainWindow(parent),
      setup_(std::move(setup)),
      terminal_(std::make_unique<Terminal>(TerminalParts{
          .port = setup_.port,
          .serialLines = setup_.serialLines,
          .serialDevices = setup_.serialDevices,
          .loopDirectory = setup_.loopDirectory,
          .deviceMessages = setup_.deviceMessages,
          .banner = [this](const std::string& text) { showBanner(text); },
          .heardLogPath = setup_.heardLogPath,
          .keyingGuardProgram = setup_.keyingGuardProgram,
          .clock = setup_.clock})),
      alertPlayer_(std::make_unique<AlertPlayer>(
          setup_.alertDirectories, [this](std::vector<int16_t> sound) { terminal_->playAlert(std::move(sound)); })) {
  setWindowTitle("TORVA   V" TORVA_VERSION);
  setWindowIcon(terminalIcon());
  QFont font = this->font();
  font.setPointSize(8);
  setFont(font);
  buildMenus();
  buildControls();
  move(units(50, 100, 0, 0).topLeft());  // where the window manager lets us
  connect(&timer_, &QTimer::timeout, this, &MainWindow::timerTick);
}

MainWindow::~MainWindow() { shutDown(); }

void MainWindow::buildControls() {
  auto* panel = new QWidget(this);
  panel->setFixedSize(units(0, 0, 351, 194).size());
  panel->setStyleSheet(kPanelStyle);
  setCentralWidget(panel);

  graph_ = new GraphWidget(terminal_->state(), terminal_->renderer(), terminal_->displays(), panel);
  graph_->move(units(42, 5, 267, 160).topLeft());
  graph_->setToolTip("Left click: acquire the strongest signal. Right click: tune to the clicked frequency.");

  frequency_ = new QLabel(panel);
  frequency_->setObjectName("frequency");
  frequency_->setGeometry(units(42, 165, 120, 8));
  frequency_->setToolTip("The audio frequency the receiver is tuned to");

  textLine_ = new QLineEdit(panel);
  textLine_->setObjectName("textLine");
  textLine_->setGeometry(units(42, 173, 199, 14));
  textLine_->setToolTip("The callsign the other station sends, burst detections and device messages");

  auto group = [panel](const char* title, QRect where) {
    auto* box = new QGroupBox(title, panel);
    box->setGeometry(where);
    return box;
  };
  group("SNR", units(7, 2, 27, 103));
  group("SQ", units(316, 1, 29, 94));
  group("Lev", units(7, 109, 27, 78));

  snrFigure_ = new QLineEdit(panel);
  snrFigure_->setObjectName("snrFigure");
  snrFigure_->setGeometry(units(9, 87, 24, 12));
  snrFigure_->setReadOnly(true);
  snrFigure_->setFocusPolicy(Qt::NoFocus);
  snrFigure_->setAlignment(Qt::AlignCenter);
  snrFigure_->setToolTip("Signal-to-noise ratio of the received signal");

  auto meter = [panel](const char* name, QRect where) {
    auto* bar = new QProgressBar(panel);
    bar->setObjectName(name);
    bar->setGeometry(where);
    bar->setOrientation(Qt::Vertical);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(false);
    return bar;
  };
  snrBar_ = meter("snrBar", units(15, 14, 11, 68));
  snrBar_->setToolTip("Signal-to-noise ratio, 25 dB full scale");
  levelBar_ = meter("levelBar", units(15, 123, 11, 57));
  levelBar_->setToolTip("Input level of the receiver audio; keep it well below the top");

  squelchSlider_ = new QSlider(Qt::Vertical, panel);
  squelchSlider_->setObjectName("squelchSlider");
  squelchSlider_->setGeometry(units(325, 13, 12, 61));
  squelchSlider_->setRange(0, 100);
  squelchSlider_->setTickPosition(QSlider::NoTicks);
  // Position 0 at the top, as the trackbar has it.
  squelchSlider_->setInvertedAppearance(true);
  squelchSlider_->setInvertedControls(true);
  squelchSlider_->setToolTip("Squelch: lower opens on weaker signals; at the top it never opens");
  connect(squelchSlider_, &QSlider::valueChanged, this,
          [this](int position) { terminal_->setSquelchPosition(position); });

  squelchLed_ = new QRadioButton(panel);
  squelchLed_->setObjectName("squelchLed");
  squelchLed_->setGeometry(units(326, 75, 10, 12));
  squelchLed_->setAutoExclusive(false);
  // An indicator: only the timer sets it.
  squelchLed_->setAttribute(Qt::WA_TransparentForMouseEvents);
  squelchLed_->setFocusPolicy(Qt::NoFocus);
  squelchLed_->setToolTip("Lit while the squelch is open and speech is played");

  auto button = [this, panel](const char* text, const char* name, QRect where, const char* tip, auto onClick) {
    auto* b = new QPushButton(text, panel);
    b->setObjectName(name);
    b->setGeometry(where);
    b->setCheckable(true);
    b->setToolTip(tip);
    connect(b, &QPushButton::clicked, this, onClick);
    return b;
  };
  button("Split", "split", units(316, 100, 29, 14), "Transmit at 1500 Hz whatever the receiver is tuned to",
         [this] { terminal_->toggleSplit(); });
  button("ALC", "alc", units(316, 116, 29, 14), "Level the transmit amplitude", [this] { terminal_->toggleAlc(); });
  button("Analog", "analog", units(316, 132, 29, 14),
         "Analog: no digital voice, audio passes straight through (radio to headset, microphone to radio)",
         [this] { terminal_->toggleAnalog(); });
  txButton_ = button("TX", "tx", units(316, 148, 29, 39),
                     "Transmit; press again to end the transmission (red while on air). The transmit time-out "
                     "(Settings, Rig Control) ends a transmission left on", [this] { pressTx(); });
  button("RXID", "rxid", units(249, 172, 27, 15), "Listen for the mode-identification burst and tune to it",
         [this] { terminal_->toggleRxId(); });
  button("TXID", "txid", units(283, 172, 26, 15), "Send the mode-identification burst at the start of each transmission",
         [this] { terminal_->toggleTxId(); });

  adjustSize();
  setFixedSize(sizeHint());
}

void MainWindow::buildMenus() {
  auto command = [this](QMenu* menu, const char* text, const char* name, auto onTrigger) {
    QAction* action = menu->addAction(text);
    action->setObjectName(name);
    connect(action, &QAction::triggered, this, onTrigger);
    return action;
  };
  QMenu* settings = menuBar()->addMenu("Settings");
  command(settings, "ComPort", "comPortCommand", [this] { runComPortDialog(); });
  command(settings, "Rig Control", "rigControlCommand", [this] { runRigControlDialog(); });
  command(settings, "Receiver", "receiverCommand", [this] { runReceiverDialog(); });
  command(settings, "Callsign", "callsignCommand", [this] { runCallsignDialog(); });
  recordAction_ = command(settings, "Record", "recordCommand", [this](bool on) { setRecording(on); });
  recordAction_->setCheckable(true);
  recordAction_->setToolTip("Record the radio audio, received and sent, into timestamped WAV files");
  command(settings, "E&xit", "exitCommand", [this] { close(); });

  QMenu* display = menuBar()->addMenu("Display");
  // The display shown is checked; tick() follows changes the terminal makes.
  auto* displays = new QActionGroup(this);
  auto view = [&](QMenu* menu, const char* text, const char* name, int32_t mode, int32_t carrier, auto onTrigger) {
    QAction* action = command(menu, text, name, onTrigger);
    action->setCheckable(true);
    displays->addAction(action);
    displayActions_.push_back({action, mode, carrier});
  };
  view(display, "Scope", "scopeCommand", kDisplayScope, -1, [this] { terminal_->setDisplayMode(kDisplayScope); });
  view(display, "Spectrum", "spectrumCommand", kDisplaySpectrum, -1,
       [this] { terminal_->setDisplayMode(kDisplaySpectrum); });
  view(display, "Waterfall", "waterfallCommand", kDisplayWaterfall, -1,
       [this] { terminal_->setDisplayMode(kDisplayWaterfall); });
  view(display, "Scrolling Waterfall", "scrollingWaterfallCommand", kDisplayScrollingWaterfall, -1,
       [this] { terminal_->setDisplayMode(kDisplayScrollingWaterfall); });
  view(display, "freqacq", "freqacqCommand", kDisplayAcquisition, -1,
       [this] { terminal_->setDisplayMode(kDisplayAcquisition); });
  QMenu* demod = display->addMenu("Demod");
  view(demod, "PhaseErr/Carrier", "phaseErrorCommand", kDisplayPhaseError, -1,
       [this] { terminal_->setDisplayMode(kDisplayPhaseError); });
  auto constellation = [this](int32_t carrier) { terminal_->showConstellation(carrier); };
  view(demod, "State Center Tone", "centreToneCommand", kDisplayConstellation, 7, [constellation] { constellation(7); });
  view(demod, "State Highest Tone", "highestToneCommand", kDisplayConstellation, 14,
       [constellation] { constellation(14); });
  view(demod, "State Lowest Tone", "lowestToneCommand", kDisplayConstellation, 0, [constellation] { constellation(0); });
  showDisplayChoice();

  QAction* sound = menuBar()->addAction("Sound");
  sound->setObjectName("soundCommand");
  connect(sound, &QAction::triggered, this, &MainWindow::runSoundCardDialog);
  QAction* about = menuBar()->addAction("About");
  about->setObjectName("aboutCommand");
  connect(about, &QAction::triggered, this, &MainWindow::runAboutDialog);
}

void MainWindow::startUp() {
  // The trackbar's position is set without a notification: the threshold
  // already holds the 7 that position 50 gives.
  {
    const QSignalBlocker quiet(squelchSlider_);
    squelchSlider_->setValue(50);
  }
  const auto& dir = setup_.settingsDirectory;
  const TerminalState& state = terminal_->state();
  DeviceChoices devices{state.txOutputDevice, state.voiceInputDevice, state.voiceOutputDevice,
                        state.rxInputDevice};
  StoredChoices stored;
  stored.devicesStored = loadDeviceChoices(dir, devices);
  stored.deviceNames = loadDeviceNames(dir);
  stored.txOutputDevice = devices.txOutputDevice;
  stored.voiceInputDevice = devices.voiceInputDevice;
  stored.voiceOutputDevice = devices.voiceOutputDevice;
  stored.rxInputDevice = devices.rxInputDevice;
  stored.callsign = terminal_->callsign();
  loadCallsign(dir, stored.callsign);
  stored.keyingPort = loadKeyingPort(dir);
  stored.keyingMethod = loadRigControl(dir);
  switch (loadReceiver(dir)) {
    case StoredReceiver::Standard:
      terminal_->setReceiver(ReceiverKind::Standard);
      break;
    case StoredReceiver::Enhanced:
      terminal_->setReceiver(ReceiverKind::Enhanced);
      break;
    case StoredReceiver::Default:
      break;
  }
  const bool choose = terminal_->startUp(stored);

  timer_.start(setup_.timerInterval);
  std::this_thread::sleep_for(setup_.startUpPause);
  startUpDone_ = true;
  // No stream opens on a device nobody chose: processing starts once the
  // operator has confirmed the choice, here or later from the Sound menu.
  if (choose && !runSoundCardDialog()) {
    textLine_->setText(kChooseDevicesText);
    return;
  }
  if (!shutDown_) terminal_->startProcessing();
}

void MainWindow::shutDown() {
  if (shutDown_) return;
  shutDown_ = true;
  {
    std::lock_guard<std::mutex> g(bannerLock_);
    bannersRefused_ = true;
  }
  terminal_->requestStop();
  timer_.stop();
  // A banner call may already wait for this thread: deliver it, or the
  // processing thread could not reach its end.
  while (bannersInFlight_.load() > 0) {
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  terminal_->stop();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  shutDown();
  event->accept();
}

void MainWindow::showBanner(const std::string& text) {
  {
    std::lock_guard<std::mutex> g(bannerLock_);
    if (bannersRefused_) return;
    ++bannersInFlight_;
    pendingBanner_ = text;
  }
  // The text travels in pendingBanner_ under our own lock rather than
  // inside the queued call, so the hand-over is one we can see and check.
  QMetaObject::invokeMethod(this, "applyBanner", Qt::BlockingQueuedConnection);
  --bannersInFlight_;
  alertPlayer_->play();
  if (setup_.alert) setup_.alert();
}

void MainWindow::applyBanner() {
  std::string text;
  {
    std::lock_guard<std::mutex> g(bannerLock_);
    text = pendingBanner_;
  }
  textLine_->setText(QString::fromStdString(text));
  terminal_->bannerShown();
}

void MainWindow::pressTx() {
  // No stream is open before the devices are chosen: a press would only
  // arm a transmission that starts when they are.
  if (!terminal_->processingStarted()) {
    txButton_->setChecked(false);
    textLine_->setText(OnAirIndicator::kNoDevicesText);
    return;
  }
  // A press while the transmission is ending leaves the button released.
  if (terminal_->pressTx() == Terminal::TxPress::AlreadyEnding) txButton_->setChecked(false);
}

void MainWindow::timerTick() {
  const Terminal::TickResult tick = terminal_->tick();
  // Ended by the time-out: released as by a second press.
  if (tick.txTimedOut) txButton_->setChecked(false);
  graph_->repaint();
  if (tick.metersRefreshed) showMeters(tick);
  if (tick.text) textLine_->setText(QString::fromLatin1(tick.text->c_str()));
  showDisplayChoice();
  const TerminalState& state = terminal_->state();
  frequency_->setText(QString::fromStdString(tuningReadout(state.centreFrequency, state.chosenFrequency)));
  // A transmission the terminal ended by itself (a lost CAT link) releases
  // the button, as a second press would have.
  if (state.txActive != 1 && txButton_->isChecked()) txButton_->setChecked(false);
  const OnAirIndicator::Shown shown = onAir_.tick(state.txActive == 1, terminal_->transmitterOnAir());
  if (shown.text) textLine_->setText(QString::fromStdString(*shown.text));
  const bool onAir = shown.red;
  if (txButton_->property("onAir").toBool() != onAir) {
    txButton_->setProperty("onAir", onAir);
    txButton_->style()->unpolish(txButton_);
    txButton_->style()->polish(txButton_);
  }
}

void MainWindow::showDisplayChoice() {
  const TerminalState& state = terminal_->state();
  const int32_t mode = state.displayMode;
  const int32_t carrier = state.selectedCarrier;
  for (const DisplayAction& d : displayActions_) {
    const bool shown = d.mode == mode && (d.carrier < 0 || d.carrier == carrier);
    if (d.action->isChecked() != shown) d.action->setChecked(shown);
  }
}

void MainWindow::showMeters(const Terminal::TickResult& tick) {
  if (tick.levelMoved) levelBar_->setValue(std::clamp(terminal_->levelBarPosition(), 0, 100));
  if (tick.squelchChanged) squelchLed_->setChecked(terminal_->squelchShown());
  if (tick.snrChanged) {
    snrFigure_->setText(QString("%1 dB").arg(terminal_->snr()));
    snrBar_->setValue(std::clamp(terminal_->snrBarPosition(), 0, 100));
  }
}

bool MainWindow::runSoundCardDialog() {
  SoundCardDialog dialog(terminal_->devices(), terminal_->state(), setup_.settingsDirectory, this);
  const bool chosen = dialog.exec() == QDialog::Accepted;
  // Chosen after a start-up that waited for it.
  if (chosen && startUpDone_ && !shutDown_ && !terminal_->processingStarted()) {
    textLine_->clear();
    terminal_->startProcessing();
  }
  return chosen;
}

void MainWindow::runComPortDialog() {
  ComPortDialog dialog(*terminal_, setup_.settingsDirectory, setup_.serialByIdDirectory, this);
  dialog.exec();
}

void MainWindow::runRigControlDialog() {
  RigControlDialog dialog(*terminal_, setup_.settingsDirectory, this);
  dialog.exec();
}

void MainWindow::runReceiverDialog() {
  ReceiverDialog dialog(*terminal_, setup_.settingsDirectory, this);
  dialog.exec();
}

void MainWindow::runCallsignDialog() {
  CallsignDialog dialog(*terminal_, setup_.settingsDirectory, this);
  dialog.exec();
}

void MainWindow::setRecording(bool on) {
  if (!on) {
    terminal_->stopRecording();
  } else if (!terminal_->startRecording(setup_.recordingsDirectory.empty() ? Recorder::defaultDirectory()
                                                                           : setup_.recordingsDirectory)) {
    // The status line says why; the toggle shows what happens.
    recordAction_->setChecked(false);
  }
}

void MainWindow::runAboutDialog() {
  AboutDialog dialog(this);
  dialog.exec();
}

}  // namespace torva
