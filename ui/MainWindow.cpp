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

#include "audio/KeyingPort.h"
#include "engine/ProcessingLoop.h"
#include "torva/Version.h"
#include "ui/Dialogs.h"
#include "ui/GraphWidget.h"
#include "ui/SettingsFiles.h"
#include "vorn/vorn.h"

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
      devices_(*setup_.port, loop_, [this](const char* text) { deviceMessage(text); }),
      keying_(std::make_unique<KeyingPort>(setup_.serialDevices, *setup_.serialLines)),
      engine_(state_),
      processing_(std::make_unique<ProcessingLoop>(state_, engine_, devices_, *keying_)),
      displays_(state_) {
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

  graph_ = new GraphWidget(state_, renderer_, displays_, panel);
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
  connect(squelchSlider_, &QSlider::valueChanged, this, [this](int position) {
    state_.squelchThreshold = static_cast<int32_t>(position * 0.15);
  });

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
  button("Split", "split", units(316, 100, 29, 14), [this] {
    toggle(state_.splitMode);
    state_.retunePending = 1;
  });
  button("ALC", "alc", units(316, 116, 29, 14), [this] { toggle(state_.alcEnabled); });
  button("Analog", "analog", units(316, 132, 29, 14), [this] { toggle(state_.analogMode); });
  txButton_ = button("TX", "tx", units(316, 148, 29, 39), [this] { pressTx(); });
  button("RXID", "rxid", units(249, 172, 27, 15), [this] { toggle(state_.detectIdBurst); });
  button("TXID", "txid", units(283, 172, 26, 15), [this] { toggle(state_.sendIdBurst); });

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
  command(settings, "E&xit", "exitCommand", [this] { close(); });

  QMenu* display = menuBar()->addMenu("Display");
  command(display, "Scope", "scopeCommand", [this] { setDisplayMode(kDisplayScope); });
  command(display, "Spectrum", "spectrumCommand", [this] { setDisplayMode(kDisplaySpectrum); });
  command(display, "Waterfall", "waterfallCommand", [this] { setDisplayMode(kDisplayWaterfall); });
  command(display, "Scrolling Waterfall", "scrollingWaterfallCommand",
          [this] { setDisplayMode(kDisplayScrollingWaterfall); });
  command(display, "freqacq", "freqacqCommand", [this] { setDisplayMode(kDisplayAcquisition); });
  QMenu* demod = display->addMenu("Demod");
  command(demod, "PhaseErr/Carrier", "phaseErrorCommand", [this] { setDisplayMode(kDisplayPhaseError); });
  auto constellation = [this](int32_t carrier) {
    setDisplayMode(kDisplayConstellation);
    state_.selectedCarrier = carrier;
  };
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
  DeviceChoices choices{state_.txOutputDevice, state_.voiceInputDevice, state_.voiceOutputDevice,
                        state_.rxInputDevice};
  loadDeviceChoices(dir, choices);
  state_.txOutputDevice = choices.txOutputDevice;
  state_.voiceInputDevice = choices.voiceInputDevice;
  state_.voiceOutputDevice = choices.voiceOutputDevice;
  state_.rxInputDevice = choices.rxInputDevice;
  loadCallsign(dir, callsignText_);
  engine_.setCallsign(callsignText_);

  devices_.enumerateSoundDevices(SoundDeviceLayer::kSampleRate, setup_.loopDirectory);
  const int inputs = devices_.inputDeviceCount();
  const int outputs = devices_.outputDeviceCount();
  bool reselect = false;
  auto validate = [&reselect](SharedValue<int32_t>& index, int count) {
    if (index.load() >= count) {
      index = 0;
      reselect = true;
    }
  };
  validate(state_.txOutputDevice, outputs);
  validate(state_.rxInputDevice, inputs);
  validate(state_.voiceOutputDevice, outputs);
  validate(state_.voiceInputDevice, inputs);

  codec_.codecInit();
  engine_.setVoiceCodec(&codec_);
  state_.keyingPortChoice = loadKeyingPort(dir);
  keying_->openKeyingPort(state_.keyingPortChoice);
  // The graph's pens and picture header are the renderer's constants.
  engine_.initSpectrumTables();
  engine_.modemInit();
  init_vorn();
  engine_.setIdBurst(&vorn_, [this](const std::string& text) { showBanner(text); });

  timer_.start(setup_.timerInterval);
  std::this_thread::sleep_for(setup_.startUpPause);
  if (reselect) runSoundCardDialog();
  if (!shutDown_) {
    processing_->start();
    processingStarted_ = true;
  }
}

void MainWindow::shutDown() {
  if (shutDown_) return;
  shutDown_ = true;
  {
    std::lock_guard<std::mutex> g(bannerLock_);
    bannersRefused_ = true;
  }
  state_.rxActive = 0;
  state_.txActive = 0;
  state_.engineRunning = 0;
  timer_.stop();
  // A banner call may already wait for this thread: deliver it, or the
  // processing thread could not reach its end.
  while (bannersInFlight_.load() > 0) {
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  processing_->stop();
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

void MainWindow::deviceMessage(const char* text) {
  if (setup_.deviceMessages) {
    setup_.deviceMessages(text);
  } else {
    std::fprintf(stderr, "%s\n", text);
  }
  std::lock_guard<std::mutex> g(messageLock_);
  pendingMessage_ = text;
}

void MainWindow::pressTx() {
  if (state_.txStopCountdown >= 0) {
    txButton_->setChecked(false);
  } else if (state_.rxActive == 1) {
    state_.rxActive = 0;
    state_.txActive = 1;
    state_.savedDisplayMode = state_.displayMode.load();
    state_.displayMode = kDisplayScope;
  } else {
    state_.txStopCountdown = 4;
  }
}

void MainWindow::timerTick() {
  if (state_.txStopCountdown >= 0) {
    state_.txStopCountdown = state_.txStopCountdown - 1;
    if (state_.txStopCountdown == 0 && state_.txActive == 1) {
      state_.clickAction = 0;
      state_.txActive = 0;
      state_.rxActive = 1;
      state_.displayMode = state_.savedDisplayMode.load();
    }
  }
  {
    // A device lost or back: the operator sees it where the banner goes.
    std::lock_guard<std::mutex> g(messageLock_);
    if (!pendingMessage_.empty()) {
      textLine_->setText(QString::fromStdString(pendingMessage_));
      pendingMessage_.clear();
    }
  }
  displays_.updateDisplays();
  graph_->repaint();
  if (++meterTick_ <= 4) return;
  meterTick_ = 0;
  refreshMeters();
}

void MainWindow::refreshMeters() {
  const int32_t peak = state_.peakLevel;
  if (peak >= 0) {
    levelBarPosition_ = peak / 320;
    levelBar_->setValue(std::clamp(levelBarPosition_, 0, 100));
  }
  state_.peakLevel = -1;

  const int32_t open = state_.squelchOpen;
  if (open != shownSquelch_) {
    squelchLed_->setChecked(open != 0);
    shownSquelch_ = open;
  }

  const double power = state_.phaseErrorPower;
  snrValue_ = power >= 0.01 ? static_cast<int32_t>(10.0 * std::log10(15.0 / power)) : 0;
  if (snrValue_ != shownSnr_) {
    snrFigure_->setText(QString::number(snrValue_));
    snrBarPosition_ = 4 * snrValue_;
    snrBar_->setValue(std::clamp(snrBarPosition_, 0, 100));
    shownSnr_ = snrValue_;
  }

  char line[CallsignChannel::kLineCapacity];
  if (engine_.callsign().takeCallsignLine(line) != 0 && state_.squelchOpen == 1) {
    textLine_->setText(QString::fromLatin1(line));
  }
}

void MainWindow::runSoundCardDialog() {
  SoundCardDialog dialog(devices_, state_, setup_.settingsDirectory, this);
  dialog.exec();
}

void MainWindow::runComPortDialog() {
  ComPortDialog dialog(*keying_, state_, setup_.settingsDirectory, setup_.serialByIdDirectory, this);
  dialog.exec();
}

void MainWindow::runCallsignDialog() {
  CallsignDialog dialog(callsignText_, engine_, setup_.settingsDirectory, this);
  dialog.exec();
}

void MainWindow::runAboutDialog() {
  AboutDialog dialog(this);
  dialog.exec();
}

}  // namespace torva
