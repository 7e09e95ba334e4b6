#include "ui/MainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenuBar>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>

#include <cmath>
#include <cstdio>
#include <thread>

#include "torva/Version.h"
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
          .heardLogPath = setup_.heardLogPath})) {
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
  setCentralWidget(panel);

  graph_ = new GraphWidget(terminal_->state(), terminal_->renderer(), terminal_->displays(), panel);
  graph_->move(units(42, 5, 267, 160).topLeft());

  textLine_ = new QLineEdit(panel);
  textLine_->setObjectName("textLine");
  textLine_->setGeometry(units(42, 173, 199, 14));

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
  snrFigure_->setGeometry(units(12, 87, 18, 12));
  snrFigure_->setEnabled(false);
  snrFigure_->setAlignment(Qt::AlignCenter);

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
  levelBar_ = meter("levelBar", units(15, 123, 11, 57));

  squelchSlider_ = new QSlider(Qt::Vertical, panel);
  squelchSlider_->setObjectName("squelchSlider");
  squelchSlider_->setGeometry(units(325, 13, 12, 61));
  squelchSlider_->setRange(0, 100);
  squelchSlider_->setTickPosition(QSlider::NoTicks);
  // Position 0 at the top, as the trackbar has it.
  squelchSlider_->setInvertedAppearance(true);
  squelchSlider_->setInvertedControls(true);
  connect(squelchSlider_, &QSlider::valueChanged, this,
          [this](int position) { terminal_->setSquelchPosition(position); });

  squelchLed_ = new QRadioButton(panel);
  squelchLed_->setObjectName("squelchLed");
  squelchLed_->setGeometry(units(326, 75, 10, 12));
  squelchLed_->setAutoExclusive(false);
  // An indicator: only the timer sets it.
  squelchLed_->setAttribute(Qt::WA_TransparentForMouseEvents);
  squelchLed_->setFocusPolicy(Qt::NoFocus);

  auto button = [this, panel](const char* text, const char* name, QRect where, auto onClick) {
    auto* b = new QPushButton(text, panel);
    b->setObjectName(name);
    b->setGeometry(where);
    b->setCheckable(true);
    connect(b, &QPushButton::clicked, this, onClick);
    return b;
  };
  button("Split", "split", units(316, 100, 29, 14), [this] { terminal_->toggleSplit(); });
  button("ALC", "alc", units(316, 116, 29, 14), [this] { terminal_->toggleAlc(); });
  button("Analog", "analog", units(316, 132, 29, 14), [this] { terminal_->toggleAnalog(); });
  txButton_ = button("TX", "tx", units(316, 148, 29, 39), [this] { pressTx(); });
  button("RXID", "rxid", units(249, 172, 27, 15), [this] { terminal_->toggleRxId(); });
  button("TXID", "txid", units(283, 172, 26, 15), [this] { terminal_->toggleTxId(); });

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
  command(settings, "Callsign", "callsignCommand", [this] { runCallsignDialog(); });
  recordAction_ = command(settings, "Record", "recordCommand", [this](bool on) { setRecording(on); });
  recordAction_->setCheckable(true);
  recordAction_->setToolTip("Record the radio audio, received and sent, into timestamped WAV files");
  command(settings, "E&xit", "exitCommand", [this] { close(); });

  QMenu* display = menuBar()->addMenu("Display");
  command(display, "Scope", "scopeCommand", [this] { terminal_->setDisplayMode(kDisplayScope); });
  command(display, "Spectrum", "spectrumCommand", [this] { terminal_->setDisplayMode(kDisplaySpectrum); });
  command(display, "Waterfall", "waterfallCommand", [this] { terminal_->setDisplayMode(kDisplayWaterfall); });
  command(display, "Scrolling Waterfall", "scrollingWaterfallCommand",
          [this] { terminal_->setDisplayMode(kDisplayScrollingWaterfall); });
  command(display, "freqacq", "freqacqCommand", [this] { terminal_->setDisplayMode(kDisplayAcquisition); });
  QMenu* demod = display->addMenu("Demod");
  command(demod, "PhaseErr/Carrier", "phaseErrorCommand", [this] { terminal_->setDisplayMode(kDisplayPhaseError); });
  auto constellation = [this](int32_t carrier) { terminal_->showConstellation(carrier); };
  command(demod, "State Center Tone", "centreToneCommand", [constellation] { constellation(7); });
  command(demod, "State Highest Tone", "highestToneCommand", [constellation] { constellation(14); });
  command(demod, "State Lowest Tone", "lowestToneCommand", [constellation] { constellation(0); });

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
  loadDeviceChoices(dir, devices);
  StoredChoices stored;
  stored.txOutputDevice = devices.txOutputDevice;
  stored.voiceInputDevice = devices.voiceInputDevice;
  stored.voiceOutputDevice = devices.voiceOutputDevice;
  stored.rxInputDevice = devices.rxInputDevice;
  stored.callsign = terminal_->callsign();
  loadCallsign(dir, stored.callsign);
  stored.keyingPort = loadKeyingPort(dir);
  const bool reselect = terminal_->startUp(stored);

  timer_.start(setup_.timerInterval);
  std::this_thread::sleep_for(setup_.startUpPause);
  if (reselect) runSoundCardDialog();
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
  if (setup_.alert) setup_.alert();
}

void MainWindow::applyBanner() {
  std::string text;
  {
    std::lock_guard<std::mutex> g(bannerLock_);
    text = pendingBanner_;
  }
  textLine_->setText(QString::fromStdString(text));
}

void MainWindow::pressTx() {
  // A press while the transmission is ending leaves the button released.
  if (terminal_->pressTx() == Terminal::TxPress::AlreadyEnding) txButton_->setChecked(false);
}

void MainWindow::timerTick() {
  const Terminal::TickResult tick = terminal_->tick();
  graph_->repaint();
  if (tick.metersRefreshed) showMeters(tick);
  if (tick.text) textLine_->setText(QString::fromLatin1(tick.text->c_str()));
}

void MainWindow::showMeters(const Terminal::TickResult& tick) {
  if (tick.levelMoved) levelBar_->setValue(std::clamp(terminal_->levelBarPosition(), 0, 100));
  if (tick.squelchChanged) squelchLed_->setChecked(terminal_->squelchShown());
  if (tick.snrChanged) {
    snrFigure_->setText(QString::number(terminal_->snr()));
    snrBar_->setValue(std::clamp(terminal_->snrBarPosition(), 0, 100));
  }
}

void MainWindow::runSoundCardDialog() {
  SoundCardDialog dialog(terminal_->devices(), terminal_->state(), setup_.settingsDirectory, this);
  dialog.exec();
}

void MainWindow::runComPortDialog() {
  ComPortDialog dialog(terminal_->keying(), terminal_->state(), setup_.settingsDirectory, setup_.serialByIdDirectory,
                       this);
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
