/*
 * Builds the front panel's widgets and menus and connects them to the Terminal, which does the
 * signal work. Clicks and menu choices go straight to the Terminal, while its results come back
 * through timerTick(), which polls it and refreshes the graph, meters, text line and TX button.
 * The burst banner takes another path: the processing thread calls showBanner(), which blocks
 * until applyBanner() has run on the GUI thread. The constructor leaves the timer idle; startUp()
 * loads the stored settings, starts the timer and then processing. shutDown() reverses this, and
 * has to deliver waiting banners before it stops the Terminal, or the two threads would wait on
 * each other.
 */
#include "ui/MainWindow.h"

#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDateTime>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSlider>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "engine/TuningReadout.h"
#include "torva/Version.h"
#include "ui/AlertPlayer.h"
#include "ui/Dialogs.h"
#include "ui/FrequencyAxis.h"
#include "ui/FrequencyScale.h"
#include "ui/GraphWidget.h"
#include "ui/SettingsFiles.h"

namespace torva {

namespace {

// A pressed toggle must not be mistaken for a released one, and a
// transmitting terminal is red.
constexpr const char* kPanelStyle =
    "QPushButton:checked { background-color: #2e7d32; color: white; font-weight: bold;"
    " border: 2px inset #1b5e20; }"
    "QPushButton#analog:checked { background-color: #ef6c00; border-color: #b53d00; }"
    "QPushButton#tx[onAir=\"true\"] { background-color: #c62828; color: white; font-weight: bold;"
    " border: 2px inset #8e0000; }"
    "QLineEdit#textLine[tentative=\"true\"] { color: gray; }";

constexpr const char* kTextLineTip = "The callsign the other station sends, burst detections and device messages";
constexpr int kMessagesKept = 5;  // the text line's tooltip lists the last few status lines

// Draws five green bars centred on y = 32, 11 pixels apart, alternately 36 and 20 high. The first
// (i = 0) stands at x = 10 from y = 14 to 50, the second (i = 1) at x = 21 from y = 22 to 42.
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

// The Terminal is built from setup_, not from the moved-from parameter, so setup_ must stay
// declared before terminal_ in the class. Both callbacks capture this and run later, which is why
// the alert player's can name terminal_. The alert player is declared after the Terminal and so is
// destroyed before it.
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
  buildMenus();
  buildControls();
  // Has to follow buildControls(), because the size is taken from the finished layout.
  placeOnScreen();
  connect(&timer_, &QTimer::timeout, this, &MainWindow::timerTick);
}

// The stop runs while all members still exist; otherwise the processing thread could call
// showBanner() on a window being torn down. After a normal close this second call returns at once.
MainWindow::~MainWindow() { shutDown(); }

void MainWindow::buildControls() {
  auto* panel = new QWidget(this);
  panel->setStyleSheet(kPanelStyle);
  setCentralWidget(panel);

  graph_ = new GraphWidget(terminal_->state(), terminal_->renderer(), terminal_->displays(), panel);
  graph_->setToolTip(QString("Left click: acquire the strongest signal. Right click: tune to the clicked frequency "
                             "(%1 to %2 Hz; beyond, to the nearer end).")
                         .arg(lowestClickHz(), 0, 'f', 0)
                         .arg(highestClickHz(), 0, 'f', 0));
  // textLine_ is created further down. That works because the lambda reads the member when a click
  // arrives, not when the connection is made.
  connect(graph_, &GraphWidget::clickLimited, this, [this](double hz) {
    textLine_->setText(QString("A right click tunes %1 to %2 Hz: tuned to %3 Hz.")
                           .arg(lowestClickHz(), 0, 'f', 0)
                           .arg(highestClickHz(), 0, 'f', 0)
                           .arg(hz, 0, 'f', 0));
  });
  scale_ = new FrequencyScale(terminal_->state(), panel);

  frequency_ = new QLabel(panel);
  frequency_->setObjectName("frequency");
  frequency_->setToolTip("The audio frequency the receiver is tuned to");

  textLine_ = new QLineEdit(panel);
  textLine_->setObjectName("textLine");
  textLine_->setToolTip(kTextLineTip);

  auto group = [panel](const char* title) { return new QGroupBox(title, panel); };
  QGroupBox* snrGroup = group("SNR");
  QGroupBox* squelchGroup = group("SQ");
  QGroupBox* levelGroup = group("Lev");

  snrFigure_ = new QLineEdit(snrGroup);
  snrFigure_->setObjectName("snrFigure");
  snrFigure_->setReadOnly(true);
  snrFigure_->setFocusPolicy(Qt::NoFocus);
  snrFigure_->setAlignment(Qt::AlignCenter);
  snrFigure_->setToolTip("Signal-to-noise ratio of the received signal");
  // Fixed to the width of a long reading, so the column does not shift as the number of digits
  // changes.
  snrFigure_->setFixedWidth(snrFigure_->fontMetrics().horizontalAdvance("-99 dB") + 8);

  auto meter = [](const char* name, QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(name);
    bar->setOrientation(Qt::Vertical);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(false);
    return bar;
  };
  snrBar_ = meter("snrBar", snrGroup);
  snrBar_->setToolTip("Signal-to-noise ratio, 25 dB full scale");
  levelBar_ = meter("levelBar", levelGroup);
  levelBar_->setToolTip("Input level of the receiver audio; keep it well below the top");

  squelchSlider_ = new QSlider(Qt::Vertical, squelchGroup);
  squelchSlider_->setObjectName("squelchSlider");
  squelchSlider_->setRange(0, 100);
  squelchSlider_->setTickPosition(QSlider::NoTicks);
  // Position 0 at the top, as the trackbar has it.
  squelchSlider_->setInvertedAppearance(true);
  // Inverting the appearance alone turns just the drawing round; this makes the keys and the wheel
  // follow the same direction.
  squelchSlider_->setInvertedControls(true);
  squelchSlider_->setToolTip("Squelch: lower opens on weaker signals; at the top it never opens");
  // valueChanged also fires when code sets the value, so a setValue() reaches the Terminal unless
  // signals are blocked, as startUp() does.
  connect(squelchSlider_, &QSlider::valueChanged, this,
          [this](int position) { terminal_->setSquelchPosition(position); });

  squelchLed_ = new QRadioButton(squelchGroup);
  squelchLed_->setObjectName("squelchLed");
  // Keeps the lamp's state independent of other radio buttons under the same parent.
  squelchLed_->setAutoExclusive(false);
  // An indicator: only the timer sets it.
  squelchLed_->setAttribute(Qt::WA_TransparentForMouseEvents);
  squelchLed_->setFocusPolicy(Qt::NoFocus);
  squelchLed_->setToolTip("Lit while the squelch is open and speech is played");

  // The buttons react to clicked, which a setChecked() from code does not emit. The timer and
  // pressTx() can therefore release the TX button without that counting as another press.
  auto button = [this, panel](const char* text, const char* name, const char* tip, auto onClick) {
    auto* b = new QPushButton(text, panel);
    b->setObjectName(name);
    b->setCheckable(true);
    b->setToolTip(tip);
    connect(b, &QPushButton::clicked, this, onClick);
    return b;
  };
  QPushButton* split = button("Split", "split", "Transmit at 1500 Hz whatever the receiver is tuned to",
                              [this] { terminal_->toggleSplit(); });
  QPushButton* alc = button("ALC", "alc", "Level the transmit amplitude", [this] { terminal_->toggleAlc(); });
  QPushButton* analog = button("Analog", "analog",
                               "Analog: no digital voice, audio passes straight through (radio to headset, "
                               "microphone to radio)",
                               [this] { terminal_->toggleAnalog(); });
  txButton_ = button("TX", "tx",
                     "Transmit; press again to end the transmission (red while on air). The transmit time-out "
                     "(Settings, Rig Control) ends a transmission left on", [this] { pressTx(); });
  QPushButton* rxid = button("RXID", "rxid", "Listen for the mode-identification burst and tune to it",
                             [this] { terminal_->toggleRxId(); });
  QPushButton* txid = button("TXID", "txid", "Send the mode-identification burst at the start of each transmission",
                             [this] { terminal_->toggleTxId(); });

  layOut(panel, {snrGroup, squelchGroup, levelGroup}, {split, alc, analog, rxid, txid});
}

// Three columns: SNR and level on the left, the graph with its scale and text line in the centre,
// squelch and buttons on the right. The arrays are unpacked by position, so their order must match
// the call in buildControls(); two swapped entries would compile and just land in the wrong place.
void MainWindow::layOut(QWidget* panel, const std::array<QGroupBox*, 3>& groups,
                        const std::array<QPushButton*, 5>& buttons) {
  const auto [snrGroup, squelchGroup, levelGroup] = groups;
  const auto [split, alc, analog, rxid, txid] = buttons;
  // The graph and its scale take what the window gives; the meters and
  // buttons keep their width, the bars and the TX button grow in height.
  auto* snr = new QVBoxLayout(snrGroup);
  snr->addWidget(snrBar_, 1, Qt::AlignHCenter);
  snr->addWidget(snrFigure_, 0, Qt::AlignHCenter);
  auto* level = new QVBoxLayout(levelGroup);
  level->addWidget(levelBar_, 1, Qt::AlignHCenter);
  auto* left = new QVBoxLayout;
  // The stretch factors share the column 4 to 3: of 700 free pixels the SNR group gets about 400
  // and the level group about 300, as far as their minimum sizes allow.
  left->addWidget(snrGroup, 4);
  left->addWidget(levelGroup, 3);

  auto* squelch = new QVBoxLayout(squelchGroup);
  squelch->addWidget(squelchSlider_, 1, Qt::AlignHCenter);
  squelch->addWidget(squelchLed_, 0, Qt::AlignHCenter);
  auto* right = new QVBoxLayout;
  right->addWidget(squelchGroup, 1);
  for (QPushButton* b : {split, alc, analog}) right->addWidget(b);
  // A push button's height is fixed by default, so without the Expanding policy the stretch factor
  // below would add empty space around it instead of making it taller.
  txButton_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  txButton_->setMinimumHeight(2 * split->sizeHint().height());
  right->addWidget(txButton_, 1);

  auto* centre = new QVBoxLayout;
  // No gap between graph and scale, so the ticks touch the columns they mark; the space above the
  // frequency readout is added by hand instead.
  centre->setSpacing(0);
  centre->addWidget(graph_, 1);
  centre->addWidget(scale_);
  centre->addSpacing(2);
  centre->addWidget(frequency_);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(textLine_, 1);
  bottom->addWidget(rxid);
  bottom->addWidget(txid);
  centre->addLayout(bottom);

  auto* whole = new QHBoxLayout(panel);
  whole->setContentsMargins(6, 4, 6, 6);
  whole->addLayout(left);
  whole->addLayout(centre, 1);
  whole->addLayout(right);
}

// Runs in the constructor, before the window is shown, so the title bar and borders are not yet
// counted. keepOnScreen() corrects for them later.
void MainWindow::placeOnScreen() {
  // The screen the operator works on: the one under the pointer.
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect available = screen->availableGeometry();
  // The style sheet's sizes are known only once polished.
  ensurePolished();
  // Brings the layout up to date now, so that sizeHint() below reflects the polished widgets.
  if (layout() != nullptr) layout()->activate();
  QSize size = sizeHint();
  if (const std::optional<WindowSize> stored = loadWindowSize(setup_.settingsDirectory)) {
    size = QSize(stored->width, stored->height);
  }
  // The order lets the screen win over the minimum. With a minimum of 500 x 400 and a screen area
  // of 1280 x 720, a stored 300 x 900 first becomes 500 x 900 and then 500 x 720.
  size = size.expandedTo(minimumSizeHint()).boundedTo(available.size());
  resize(size);
  move(available.center() - QPoint(size.width() / 2, size.height() / 2));
  // The baseline for rememberSize(): a window still at this size on closing counts as untouched.
  initialSize_ = size;
}

void MainWindow::keepOnScreen() {
  QScreen* shown = screen();
  if (shown == nullptr) return;
  const QRect available = shown->availableGeometry();
  // The frame (title bar, borders) is known once the window manager has
  // framed the window.
  const QSize margins = frameGeometry().size() - size();
  const QSize room = available.size() - margins;
  // Shrinks before the position is worked out, since the frame read next must be the one that is
  // to fit.
  if (width() > room.width() || height() > room.height()) resize(size().boundedTo(room));
  const QRect frame = frameGeometry();
  // Moves one edge as little as needed. A 600 wide frame at 1800 on a 1920 wide screen starting at
  // 0 goes to 1320. The inner max keeps clamp's upper bound from falling below its lower one: a
  // frame longer than the room is put at the start, so its title bar stays in view.
  const auto within = [](int at, int length, int first, int room) {
    return std::clamp(at, first, std::max(first, first + room - length));
  };
  const QPoint at(within(frame.left(), frame.width(), available.left(), available.width()),
                  within(frame.top(), frame.height(), available.top(), available.height()));
  if (at != frame.topLeft()) move(at);
  // The fitted size becomes the new baseline, so this correction is not stored as the operator's
  // choice.
  initialSize_ = size();
}

void MainWindow::buildMenus() {
  // triggered fires when the operator activates an entry, not when code calls setChecked().
  // showDisplayChoice() can therefore move the check mark without switching the display again.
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
  // For a checkable action triggered carries the state after the click, so on is true when
  // recording is to begin.
  recordAction_ = command(settings, "Record", "recordCommand", [this](bool on) { setRecording(on); });
  recordAction_->setCheckable(true);
  recordAction_->setToolTip("Record the radio audio, received and sent, into timestamped WAV files");
  command(settings, "E&xit", "exitCommand", [this] { close(); });

  QMenu* display = menuBar()->addMenu("Display");
  // The display shown is checked; tick() follows changes the terminal makes.
  auto* displays = new QActionGroup(this);
  // Registers a display entry in the group, where one check mark replaces another, and in
  // displayActions_. The mode and carrier given here must agree with what onTrigger sets, or the
  // next tick would check a different entry from the one chosen.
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
  // The menu lambdas below copy this helper, because it is a local that is gone once buildMenus()
  // returns. Carriers count from 0, so with 14 the highest the centre one is 7.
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

// Hands the stored settings to the Terminal before any processing starts. It blocks the GUI thread
// during the pause and possibly on the sound dialog, and returns without starting processing if
// that dialog is not accepted.
void MainWindow::startUp() {
  // The trackbar's position is set without a notification: the threshold
  // already holds the 7 that position 50 gives.
  {
    const QSignalBlocker quiet(squelchSlider_);
    squelchSlider_->setValue(50);
  }
  const auto& dir = setup_.settingsDirectory;
  const TerminalState& state = terminal_->state();
  // Seeded with the devices the Terminal now holds, so a field the load does not write keeps its
  // present value. The callsign below is handled in the same way. The fields are filled by
  // position, so the order matters.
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
  // Default makes no call and leaves the receiver the Terminal already has.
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

  // Ticks are delivered by the event loop, so none arrives during the sleep below; they do run
  // while the sound dialog is open.
  timer_.start(setup_.timerInterval);
  std::this_thread::sleep_for(setup_.startUpPause);
  startUpDone_ = true;
  // No stream opens on a device nobody chose: processing starts once the
  // operator has confirmed the choice, here or later from the Sound menu.
  if (choose && !runSoundCardDialog()) {
    showInTextLine(kChooseDevicesText, Terminal::TickResult::Kind::Status);
    return;
  }
  // The dialog runs its own event loop, so the window may have been shut down meanwhile;
  // processing must not start after the stop.
  if (!shutDown_) terminal_->startProcessing();
}

// The steps depend on their order: refuse new banners, ask the processing thread to stop, deliver
// the banners already under way, and only then make the final stop.
void MainWindow::shutDown() {
  if (shutDown_) return;
  shutDown_ = true;
  {
    // Under the lock a banner either has already been counted in bannersInFlight_ and is waited
    // for below, or sees the refusal and returns. None can slip in between.
    std::lock_guard<std::mutex> g(bannerLock_);
    bannersRefused_ = true;
  }
  terminal_->requestStop();
  timer_.stop();
  // A banner call may already wait for this thread: deliver it, or the
  // processing thread could not reach its end.
  while (bannersInFlight_.load() > 0) {
    // Only calls queued to this window are delivered, not mouse, key or timer events, so no
    // operator action can run halfway through the stop.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  terminal_->stop();
}

// The size is stored here and not in shutDown(), so a window destroyed without being closed does
// not write it.
void MainWindow::closeEvent(QCloseEvent* event) {
  shutDown();
  rememberSize();
  event->accept();
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // The first time, after the window manager has framed it.
  if (!event->spontaneous() && !framed_) {
    framed_ = true;
    QTimer::singleShot(0, this, &MainWindow::keepOnScreen);
  }
}

void MainWindow::rememberSize() {
  // Only a size the operator chose: a window that was only made to fit a
  // smaller screen keeps the size stored for the larger one.
  if (isMaximized() || isFullScreen() || size() == initialSize_) return;
  std::string error;
  // A failed write is reported but does not hold up closing.
  if (!saveWindowSize(setup_.settingsDirectory, {width(), height()}, &error)) {
    std::fprintf(stderr, "torva: the window size was not stored: %s\n", error.c_str());
  }
}

// Must not be called on the GUI thread: a blocking queued call to one's own thread never returns.
// The call is made by name, so applyBanner() has to stay Q_INVOKABLE. The lock is released first,
// because applyBanner() takes it too.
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
  // Counted down only after the call has returned, so shutDown() goes on delivering until this
  // thread is free again.
  --bannersInFlight_;
  alertPlayer_->play();
  if (setup_.alert) setup_.alert();
}

// Copies the text and lets go of the lock before touching the widgets. As the kind is Callsign,
// the banner is shown in the normal colour and stays out of the tooltip's message list.
void MainWindow::applyBanner() {
  std::string text;
  {
    std::lock_guard<std::mutex> g(bannerLock_);
    text = pendingBanner_;
  }
  showInTextLine(QString::fromStdString(text), Terminal::TickResult::Kind::Callsign);
  terminal_->bannerShown();
}

// The button is checkable and has already flipped when this runs, so a press that leads to nothing
// must be undone by hand.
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

// The Terminal's tick comes first, so that everything drawn below shows one and the same new
// state.
void MainWindow::timerTick() {
  const Terminal::TickResult tick = terminal_->tick();
  // Ended by the time-out: released as by a second press.
  if (tick.txTimedOut) txButton_->setChecked(false);
  // repaint() draws at once, so each tick advances the waterfalls by one paint; update() merely
  // queues the scale's redraw.
  graph_->repaint();
  scale_->update();
  if (tick.metersRefreshed) showMeters(tick);
  if (tick.text) showInTextLine(QString::fromLatin1(tick.text->c_str()), tick.textKind);
  showDisplayChoice();
  const TerminalState& state = terminal_->state();
  frequency_->setText(QString::fromStdString(tuningReadout(state.centreFrequency, state.chosenFrequency)));
  // A transmission the terminal ended by itself (a lost CAT link) releases
  // the button, as a second press would have.
  if (state.txActive != 1 && txButton_->isChecked()) txButton_->setChecked(false);
  // Takes both the transmission asked for and what the transmitter reports. Its text is written
  // after the tick's own and replaces it when both arrive together.
  const OnAirIndicator::Shown shown = onAir_.tick(state.txActive == 1, terminal_->transmitterOnAir());
  if (shown.text) textLine_->setText(QString::fromStdString(*shown.text));
  const bool onAir = shown.red;
  // The style sheet's onAir selector is evaluated again only when the widget is repolished.
  // Comparing first avoids doing that on each tick.
  if (txButton_->property("onAir").toBool() != onAir) {
    txButton_->setProperty("onAir", onAir);
    txButton_->style()->unpolish(txButton_);
    txButton_->style()->polish(txButton_);
  }
}

void MainWindow::showInTextLine(const QString& text, Terminal::TickResult::Kind kind) {
  textLine_->setText(text);
  // Its start in view: a line too long for the field is cut at its end,
  // never at its front.
  textLine_->setCursorPosition(0);
  const bool tentative = kind == Terminal::TickResult::Kind::TentativeCallsign;
  if (textLine_->property("tentative").toBool() != tentative) {
    textLine_->setProperty("tentative", tentative);
    textLine_->style()->unpolish(textLine_);
    textLine_->style()->polish(textLine_);
  }
  if (kind != Terminal::TickResult::Kind::Status || text.isEmpty()) return;
  // Each status line can be read whole, and a few before it, in the tooltip.
  messages_.push_back(QDateTime::currentDateTimeUtc().toString("HH:mm:ss") + "  " + text);
  // One line is added per call, so dropping one is enough: the sixth message pushes out the first.
  if (messages_.size() > kMessagesKept) messages_.pop_front();
  textLine_->setToolTip(QString(kTextLineTip) + "\n\nRecent messages (UTC):\n" + messages_.join("\n"));
}

// An entry with carrier -1 matches on its mode alone, the constellation entries on the carrier
// too. With carrier 14 just the highest tone is checked; a carrier without an entry, such as 3,
// leaves the whole menu unchecked.
void MainWindow::showDisplayChoice() {
  const TerminalState& state = terminal_->state();
  const int32_t mode = state.displayMode;
  const int32_t carrier = state.selectedCarrier;
  for (const DisplayAction& d : displayActions_) {
    const bool shown = d.mode == mode && (d.carrier < 0 || d.carrier == carrier);
    if (d.action->isChecked() != shown) d.action->setChecked(shown);
  }
}

// Touches just the meters the tick reports as changed. The clamps matter because QProgressBar
// ignores a value outside its range: an unclamped 120 would leave the bar where it was instead of
// filling it.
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

// exec() runs its own event loop, so ticks and queued banners are still served while the dialog is
// open. The same goes for the dialogs below.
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

// The menu entry has already changed its check mark when this runs, so a failed start takes it
// back. That does not call this method again, since setChecked() does not emit triggered.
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
