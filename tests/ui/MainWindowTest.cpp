// The real main window, driven under QT_QPA_PLATFORM=offscreen over the
// simulated sound port and a recording keying seam.

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <functional>
#include <random>
#include <thread>

#include "tests/RigServer.h"
#include "tests/TestFrames.h"
#include "tests/ui/TerminalRig.h"
#include "torva/Version.h"
#include "tools/ModemSession.h"
#include "ui/Dialogs.h"

using namespace std::chrono_literals;

namespace torva::testing {
namespace {

// The search goes through the whole tree below the parent, by object name and type. A miss ends
// the program through qFatal, so callers use the result without a null check; a child of the right
// name but the wrong type counts as a miss too.
template <typename T>
T* child(QWidget& parent, const char* name) {
  T* found = parent.findChild<T*>(name);
  if (found == nullptr) qFatal("no child %s", name);
  return found;
}

// Menu commands are found by object name, not by their text or place in the menu, so a text can
// change without breaking the tests that only trigger the command.
QAction* command(MainWindow& window, const char* name) { return child<QAction>(window, name); }

// Runs `handle` on the next modal dialog of type D once it is up (from the
// dialog's own event loop) and records whether one appeared. The watch
// ends with the returned object, so a watch left over from one test can
// never take another test's dialog.
class DialogWatch : public QObject {
 public:
  // A modal dialog holds up the code that opened it, so the test cannot act on it in line. The
  // timer keeps firing inside the dialog's loop: an attempt that returns false is repeated 10 ms
  // later, and one that returns true ends the polling. One watch therefore serves one dialog, and
  // a second dialog needs a second watch.
  DialogWatch(std::function<bool()> attempt) : attempt_(std::move(attempt)) {
    connect(&poll_, &QTimer::timeout, this, [this] {
      if (attempt_()) poll_.stop();
    });
    poll_.start(10);
  }

 private:
  std::function<bool()> attempt_;
  QTimer poll_;
};

// The watch must be made before the call that opens the dialog and kept until that call returns,
// which is why the result may not be discarded: a temporary would be destroyed, and its timer with
// it, before any dialog came up. The handler is copied into the watch, but the flag is held by
// pointer and must outlive it.
template <typename D>
[[nodiscard]] std::unique_ptr<DialogWatch> whenDialogOpens(std::function<void(D&)> handle,
                                                           bool* opened = nullptr) {
  return std::make_unique<DialogWatch>([handle, opened] {
    // No modal widget, one of another type or one not yet visible means trying again at the next
    // poll. Two watches for different dialog types can thus run side by side without taking each
    // other's dialog.
    auto* dialog = qobject_cast<D*>(QApplication::activeModalWidget());
    if (dialog == nullptr || !dialog->isVisible()) return false;
    if (opened != nullptr) *opened = true;
    handle(*dialog);
    return true;
  });
}

// Clicks the real button instead of calling accept(), so the dialog's own handling of OK is part
// of what is tested.
void clickOk(QDialog& dialog) { QTest::mouseClick(child<QPushButton>(dialog, "ok"), Qt::LeftButton); }

// A negative row leaves the list with nothing selected, which the tests use for a user who
// confirms without choosing.
void selectEntry(QDialog& dialog, const char* list, int row) {
  auto* l = child<QListWidget>(dialog, list);
  l->clearSelection();
  if (row >= 0) l->setCurrentRow(row);
}

QStringList entries(QDialog& dialog, const char* list) {
  QStringList texts;
  auto* l = child<QListWidget>(dialog, list);
  for (int i = 0; i < l->count(); ++i) texts << l->item(i)->text();
  return texts;
}

// No row of the list is cut at its bottom edge.
bool showsWholeRows(QListWidget& list) {
  // The visible height must be a whole multiple of the row height: with rows of 17 pixels, 68
  // shows four whole rows and 70 would show a strip of a fifth. An empty list has no positive row
  // height and fails.
  const int row = list.sizeHintForRow(0);
  return row > 0 && list.viewport()->height() % row == 0;
}

std::vector<CodecFrame> randomFrames(int n) { return test::randomFrames(n, 5); }

// Calls the window's tick directly, so a test can say exactly how many ticks have passed without
// waiting for real time.
void tick(MainWindow& window, int times) {
  for (int i = 0; i < times; ++i) window.timerTick();
}

// Ticks as the window's timer would, until done() or the limit.
bool tickUntil(MainWindow& window, const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    window.timerTick();
    QTest::qWait(150);
  }
  return done();
}

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void startUpWithoutFiles();
  void deviceNamesWinOverNumbers_data();
  void deviceNamesWinOverNumbers();
  void startUpReadsSettingsFiles_data();
  void startUpReadsSettingsFiles();
  void invalidIndexOpensSoundDialogAfterPauseBeforeThread();
  void txThreePressSequence();
  void displayModeRestoredAroundTransmission();
  void splitSetsRetunePending();
  void squelchSliderPositions_data();
  void squelchSliderPositions();
  void meters();
  void menuCommands_data();
  void menuCommands();
  void exitCommandClosesWindow();
  void recordToggle();
  void recordToggleWithAFolderThatCannotBeMade();
  void soundCardDialog();
  void soundCardDialogWithLoopLibrary();
  void comPortDialog_data();
  void comPortDialog();
  void rigControlDialog();
  void rigControlDialogTransmitTimeOut();
  void txReleasedByTheTransmitTimeOut();
  void callsignDialog();
  void receiverDialog_data();
  void receiverDialog();
  void aboutDialog();
  void unwritableSettingsDirectoryChangesTerminalAndSaysSo();
  void deviceLossAndRecoveryInTheTextLine();
  void burstBannerAndAlert();
  void graphForwardsMousePresses();
  void graphIsDrawnPixelForPixel();
  void shutdownDeliversAWaitingBanner();
};

// Covers a first start in two halves: the dialog is closed without a choice and nothing may run,
// then devices are chosen from the menu and processing must start. The second half relies on the
// first having left processing stopped.
void MainWindowTest::startUpWithoutFiles() {
  TerminalRig rig({.firstStart = true});
  auto window = rig.makeWindow();
  // Nothing chosen yet: the dialog opens with no device marked, and closing
  // it starts nothing.
  int marked = 0;
  bool dialogOpened = false;
  // Set up before startUp(), because the dialog opens inside that call and holds it until closed.
  // The handler only counts marked rows and rejects; the checks follow once the call has returned.
  auto watch = whenDialogOpens<SoundCardDialog>(
      [&marked](SoundCardDialog& d) {
        for (const char* list : {"txOutput", "rxInput", "voiceInput", "voiceOutput"}) {
          if (selectedRow(*child<QListWidget>(d, list)) >= 0) ++marked;
        }
        d.reject();
      },
      &dialogOpened);
  window->show();
  window->startUp();
  QCOMPARE(window->windowTitle(), QString("TORVA   V" TORVA_VERSION));
  QCOMPARE(child<QWidget>(*window, "graph")->size(), QSize(400, 260));
  QVERIFY(dialogOpened);
  QCOMPARE(marked, 0);
  QVERIFY(!window->processingStarted());
  QCOMPARE(child<QLineEdit>(*window, "textLine")->text(), QString(MainWindow::kChooseDevicesText));
  QCOMPARE(window->callsignText(), std::string("NOCALL"));
  QCOMPARE(window->state().keyingPortChoice.load(), '\0');
  QVERIFY(!window->keying().isOpen());
  QCOMPARE(child<QSlider>(*window, "squelchSlider")->value(), 50);
  QCOMPARE(window->state().squelchThreshold.load(), 7);
  // Gives a processing thread started by mistake time to open a device; an immediate check of the
  // counts could pass before it got that far.
  std::this_thread::sleep_for(200ms);
  QCOMPARE(rig.port.opens(WaveDirection::Input) + rig.port.opens(WaveDirection::Output), 0);

  // Chosen from the Sound menu: processing starts on exactly those devices.
  auto choose = whenDialogOpens<SoundCardDialog>([](SoundCardDialog& d) {
    selectEntry(d, "txOutput", 0);
    selectEntry(d, "rxInput", 0);
    selectEntry(d, "voiceInput", 1);
    selectEntry(d, "voiceOutput", 1);
    clickOk(d);
  });
  // The trigger returns only after the dialog has closed, so the effects on the window can be
  // checked directly. The opening of the devices happens on the processing thread and has to be
  // waited for.
  command(*window, "soundCommand")->trigger();
  QVERIFY(window->processingStarted());
  QVERIFY(child<QLineEdit>(*window, "textLine")->text().isEmpty());
  QTRY_VERIFY(rig.port.opens(WaveDirection::Output) > 0);
  QCOMPARE(rig.port.lastOpenedDevice(WaveDirection::Output), 1);  // the headset, never the radio
  QCOMPARE(rig.port.lastOpenedDevice(WaveDirection::Input), 0);
  // The lines stand in the order transmit output, voice input, voice output, radio input. SCintx
  // labels both the second and the fourth, so the position and not the label tells the two inputs
  // apart. The names in devices.txt follow the same order.
  QCOMPARE(rig.setting("sc.txt"), std::string("0 SCouttx\n1 SCintx\n1 SCoutrx\n0 SCintx\n"));
  QCOMPARE(rig.setting("devices.txt"), std::string("radio-tx\nmicrophone\nheadset\nradio-rx\n"));
  window->close();
  QCOMPARE(window->state().engineRunning.load(), 1);  // the thread answered
}

void MainWindowTest::deviceNamesWinOverNumbers_data() {
  QTest::addColumn<QString>("sc");
  QTest::addColumn<QString>("names");
  QTest::addColumn<QList<int>>("devices");  // tx out, voice in, voice out, rx in
  QTest::addColumn<bool>("dialog");
  const QString sc = "0 SCouttx\n1 SCintx\n1 SCoutrx\n0 SCintx\n";
  QTest::newRow("names agree") << sc << "radio-tx\nmicrophone\nheadset\nradio-rx\n" << QList<int>{0, 1, 1, 0}
                               << false;
  // The server's list changed since: the names find the devices.
  QTest::newRow("names moved") << sc << "headset\nradio-rx\nradio-tx\nmicrophone\n" << QList<int>{1, 0, 0, 1}
                               << false;
  QTest::newRow("empty name: the number") << sc << "\nradio-rx\n\n\n" << QList<int>{0, 0, 1, 0} << false;
  QTest::newRow("no names file") << sc << "<none>" << QList<int>{0, 1, 1, 0} << false;
  // A device the server does not list is kept (added after the listed
  // ones, absent) and the dialog asks; never replaced by the first device.
  QTest::newRow("a name gone") << sc << "radio-tx\nmicrophone\nmic-line\nradio-rx\n" << QList<int>{0, 1, 2, 0}
                               << true;
}

void MainWindowTest::deviceNamesWinOverNumbers() {
  QFETCH(QString, sc);
  QFETCH(QString, names);
  QFETCH(QList<int>, devices);
  QFETCH(bool, dialog);
  TerminalRig rig;
  rig.writeSetting("sc.txt", sc.toStdString());
  // The marker keeps a file that does not exist apart from one that is empty; the two are
  // different inputs to start-up.
  if (names != "<none>") rig.writeSetting("devices.txt", names.toStdString());
  auto window = rig.makeWindow();
  bool dialogOpened = false;
  auto watch = whenDialogOpens<SoundCardDialog>([](SoundCardDialog& d) { d.reject(); }, &dialogOpened);
  window->show();
  window->startUp();
  QCOMPARE(dialogOpened, dialog);
  // The dialog is rejected when it opens, so a start that had to ask leaves processing stopped,
  // while one that found its devices goes straight on.
  QCOMPARE(window->processingStarted(), !dialog);
  const TerminalState& s = window->state();
  QCOMPARE((QList<int>{s.txOutputDevice, s.voiceInputDevice, s.voiceOutputDevice, s.rxInputDevice}), devices);
}

void MainWindowTest::startUpReadsSettingsFiles_data() {
  QTest::addColumn<QString>("sc");
  QTest::addColumn<QString>("cs");
  QTest::addColumn<QString>("txport");
  QTest::addColumn<QList<int>>("devices");  // tx out, voice in, voice out, rx in
  QTest::addColumn<QString>("callsign");
  QTest::addColumn<QString>("portOpened");
  QTest::addColumn<bool>("dialog");
  const QString none = "<none>";
  QTest::newRow("all four") << "1 SCouttx\n0 SCintx\n1 SCoutrx\n1 SCintx\n" << none << none
                            << QList<int>{1, 0, 1, 1} << "NOCALL" << "" << false;
  QTest::newRow("two lines") << "1 SCouttx\n1 SCintx\n" << none << none << QList<int>{1, 1, 0, 0} << "NOCALL"
                             << "" << false;
  // A number beyond the list, with no name to wait for: nothing marked.
  QTest::newRow("index 5 unmarked") << "0 SCouttx\n1 SCintx\n1 SCoutrx\n5 SCintx\n" << none << none
                                    << QList<int>{0, 1, 1, -1} << "NOCALL" << "" << true;
  QTest::newRow("index equal to count") << "0 SCouttx\n2 SCintx\n0 SCoutrx\n0 SCintx\n" << none << none
                                        << QList<int>{0, -1, 0, 0} << "NOCALL" << "" << true;
  QTest::newRow("negative is the default") << "-1 SCouttx\n-1 SCintx\n" << none << none
                                           << QList<int>{-1, -1, 0, 0} << "NOCALL" << "" << false;
  QTest::newRow("garbage") << "\x01\x02garbage" << "" << "" << QList<int>{0, 0, 0, 0} << "NOCALL" << ""
                           << false;
  QTest::newRow("lower-case callsign") << none << "dl1abc" << none << QList<int>{0, 1, 1, 0} << "DL1ABC" << ""
                                       << false;
  QTest::newRow("callsign with line end") << none << "dl1abc\n" << none << QList<int>{0, 1, 1, 0}
                                          << "DL1ABC\n" << "" << false;
  QTest::newRow("over-long callsign") << none << QString(100, 'k') << none << QList<int>{0, 1, 1, 0}
                                      << QString(79, 'K') << "" << false;
  QTest::newRow("txport 3") << none << none << "3 comport\n" << QList<int>{0, 1, 1, 0} << "NOCALL"
                            << "/dev/ttyFAKE2" << false;
  QTest::newRow("txport 0") << none << none << "0 comport\n" << QList<int>{0, 1, 1, 0} << "NOCALL" << ""
                            << false;
}

void MainWindowTest::startUpReadsSettingsFiles() {
  QFETCH(QString, sc);
  QFETCH(QString, cs);
  QFETCH(QString, txport);
  QFETCH(QList<int>, devices);
  QFETCH(QString, callsign);
  QFETCH(QString, portOpened);
  QFETCH(bool, dialog);
  TerminalRig rig;
  // The files have to be in place before the window is made and started, since start-up reads
  // them. Rows marked as none are left out.
  for (auto [name, content] : {std::pair{"sc.txt", sc}, {"cs.txt", cs}, {"txport.bin", txport}}) {
    if (content != "<none>") rig.writeSetting(name, content.toStdString());
  }
  auto window = rig.makeWindow();
  bool dialogOpened = false;
  // Closed without changes: the replaced indices stay as start-up left them.
  auto watch = whenDialogOpens<SoundCardDialog>([](SoundCardDialog& d) { d.reject(); }, &dialogOpened);
  window->show();
  window->startUp();
  QCOMPARE(dialogOpened, dialog);
  const TerminalState& s = window->state();
  QCOMPARE((QList<int>{s.txOutputDevice, s.voiceInputDevice, s.voiceOutputDevice, s.rxInputDevice}), devices);
  QCOMPARE(QString::fromStdString(window->callsignText()), callsign);
  QCOMPARE(QString::fromStdString(window->keying().openPath()), portOpened);
  // Reading never rewrites: a hand-written lower-case callsign stays in the file.
  if (cs != "<none>") QCOMPARE(QString::fromStdString(rig.setting("cs.txt")), cs);
}

void MainWindowTest::invalidIndexOpensSoundDialogAfterPauseBeforeThread() {
  TerminalRig rig({.startUpPause = 1000ms});
  rig.writeSetting("sc.txt", "0 SCouttx\n1 SCintx\n1 SCoutrx\n5 SCintx\n");
  auto window = rig.makeWindow();
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration openedAfter{};
  bool threadRunningMeanwhile = true;
  MainWindow* w = window.get();
  auto watch = whenDialogOpens<SoundCardDialog>([&](SoundCardDialog& d) {
    openedAfter = std::chrono::steady_clock::now() - start;
    threadRunningMeanwhile = w->processingStarted();
    QCOMPARE(selectedRow(*child<QListWidget>(d, "rxInput")), -1);  // not replaced by another device
    selectEntry(d, "rxInput", 1);
    clickOk(d);
  });
  window->show();
  window->startUp();
  QVERIFY(openedAfter >= 1000ms);
  QVERIFY(!threadRunningMeanwhile);
  QVERIFY(window->processingStarted());
  QCOMPARE(rig.setting("sc.txt"), std::string("0 SCouttx\n1 SCintx\n1 SCoutrx\n1 SCintx\n"));
  // Its OK selected the receive pair (no thread yet, txActive 0): the
  // thread's first receive set-up opens input 1.
  QTRY_COMPARE(rig.port.lastOpenedDevice(WaveDirection::Input), 1);
}

// Follows the transmit button through start, request to end, a press during the countdown and a
// new start. The button's check mark and the transmit state are separate things: the mark goes off
// at the second press, while transmission goes on until the countdown ends.
void MainWindowTest::txThreePressSequence() {
  TerminalRig rig;
  rig.writeSetting("txport.bin", "1 comport\n");
  rig.writeSetting("sc.txt", "0 SCouttx\n1 SCintx\n1 SCoutrx\n0 SCintx\n");
  auto window = rig.makeWindow();
  window->show();
  window->startUp();
  TerminalState& s = window->state();
  auto* tx = child<QPushButton>(*window, "tx");

  QTest::mouseClick(tx, Qt::LeftButton);  // transmit
  QVERIFY(tx->isChecked());
  QCOMPARE(s.rxActive.load(), 0);
  QCOMPARE(s.txActive.load(), 1);
  QCOMPARE(s.displayMode.load(), int(kDisplayScope));
  QCOMPARE(s.txStopCountdown.load(), -1);
  // The processing thread keys the rig and sends to the radio output.
  const std::vector<std::string> keyed = {"open /dev/ttyFAKE0", "clear RTS|DTR", "set RTS", "set DTR"};
  QTRY_COMPARE(rig.lines.calls(), keyed);
  // The counter is read only after the rig is keyed, and must then grow by more than 9600 samples.
  // That shows a continuing stream and not just one buffer sent at the start.
  const long before = rig.radioOutSamples;
  QTRY_VERIFY(rig.radioOutSamples > before + 5 * 1920);

  QTest::mouseClick(tx, Qt::LeftButton);  // ask for the end
  QVERIFY(!tx->isChecked());
  QCOMPARE(s.txStopCountdown.load(), 4);
  // During the countdown a press neither restarts it nor cancels the end of the transmission: the
  // count stays at 4 and the transmitter stays on.
  QTest::mouseClick(tx, Qt::LeftButton);  // only releases the button
  QVERIFY(!tx->isChecked());
  QCOMPARE(s.txStopCountdown.load(), 4);
  QCOMPARE(s.txActive.load(), 1);

  // From 4 the ticks give 3, 2, 1, 0, -1. Transmission ends on the tick that reaches 0, the
  // fourth, and the fifth returns the counter to -1, its idle value, which lets the button start a
  // new transmission.
  const int expectedCountdown[] = {3, 2, 1, 0, -1};
  const int expectedTx[] = {1, 1, 1, 0, 0};
  for (int t = 0; t < 5; ++t) {
    window->timerTick();
    QCOMPARE(s.txStopCountdown.load(), expectedCountdown[t]);
    QCOMPARE(s.txActive.load(), expectedTx[t]);
    // Receive is the exact opposite of transmit after every one of the five ticks, so there is no
    // tick on which both or neither is active.
    QCOMPARE(s.rxActive.load(), 1 - expectedTx[t]);
    // Red while on air, whatever the button's check mark.
    QCOMPARE(tx->property("onAir").toBool(), expectedTx[t] == 1);
  }
  // Under the graph: the frequency the receiver is tuned to.
  QCOMPARE(child<QLabel>(*window, "frequency")->text(), QString("1500.0 Hz"));
  QCOMPARE(s.displayMode.load(), int(kDisplayWaterfall));
  // The countdown changes the state at once, but the lines are released by the processing thread,
  // hence the wait. Four calls came from opening and keying; the two new ones drop RTS and then
  // DTR, the order in which they were set.
  QTRY_COMPARE(rig.lines.calls().size(), std::size_t{6});
  QCOMPARE(rig.lines.calls()[4], std::string("clear RTS"));
  QCOMPARE(rig.lines.calls()[5], std::string("clear DTR"));

  // The countdown has run out: a press transmits again.
  QTest::mouseClick(tx, Qt::LeftButton);
  QCOMPARE(s.txActive.load(), 1);
  QVERIFY(tx->isChecked());
}

// The mode in use when transmission starts is saved and comes back at its end. A choice made in
// between is shown while transmitting but does not overwrite the saved one.
void MainWindowTest::displayModeRestoredAroundTransmission() {
  TerminalRig rig;
  auto window = rig.makeWindow();
  window->show();
  window->startUp();
  TerminalState& s = window->state();
  auto* tx = child<QPushButton>(*window, "tx");
  command(*window, "scrollingWaterfallCommand")->trigger();
  QTest::mouseClick(tx, Qt::LeftButton);
  QCOMPARE(s.displayMode.load(), int(kDisplayScope));
  QCOMPARE(s.savedDisplayMode.load(), int(kDisplayScrollingWaterfall));
  // A mode picked during transmit gives way to the saved one at the end.
  command(*window, "spectrumCommand")->trigger();
  QCOMPARE(s.displayMode.load(), int(kDisplaySpectrum));
  QTest::mouseClick(tx, Qt::LeftButton);
  // Four ticks are just enough: the countdown goes from 4 to 0, and the mode is restored on the
  // tick that ends the transmission.
  tick(*window, 4);
  QCOMPARE(s.displayMode.load(), int(kDisplayScrollingWaterfall));
}

// Beyond the split button's own flag, a change of split mode has to reach the receiver. The flag
// for that is raised by the window and lowered by the processing thread once it has retuned, so
// this test needs processing to be running.
void MainWindowTest::splitSetsRetunePending() {
  TerminalRig rig;
  auto window = rig.makeWindow();
  window->show();
  window->startUp();
  TerminalState& s = window->state();
  auto* split = child<QPushButton>(*window, "split");
  QTest::mouseClick(split, Qt::LeftButton);
  QVERIFY(split->isChecked());
  QCOMPARE(s.splitMode.load(), 1);
  QCOMPARE(s.retunePending.load(), 1);
  // Applied by the processing thread at its next digital receive half-block.
  QTRY_COMPARE(s.retunePending.load(), 0);
  QTest::mouseClick(split, Qt::LeftButton);
  QCOMPARE(s.splitMode.load(), 0);
  QVERIFY(!split->isChecked());

  // The table holds references to the live flags, so the loads below see what the click has just
  // changed. Pressing twice shows that flag and check mark move together in both directions.
  const struct {
    const char* name;
    SharedValue<int32_t>& flag;
  } toggles[] = {{"alc", s.alcEnabled}, {"analog", s.analogMode}, {"rxid", s.detectIdBurst}, {"txid", s.sendIdBurst}};
  for (const auto& t : toggles) {
    auto* b = child<QPushButton>(*window, t.name);
    QTest::mouseClick(b, Qt::LeftButton);
    QCOMPARE(t.flag.load(), 1);
    QVERIFY(b->isChecked());
    QTest::mouseClick(b, Qt::LeftButton);
    QCOMPARE(t.flag.load(), 0);
    QVERIFY(!b->isChecked());
  }
}

void MainWindowTest::squelchSliderPositions_data() {
  QTest::addColumn<int>("position");
  QTest::addColumn<int>("threshold");
  for (int p = 0; p <= 6; ++p) QTest::addRow("%d", p) << p << 0;
  QTest::newRow("7") << 7 << 1;
  QTest::newRow("50") << 50 << 7;
  QTest::newRow("99") << 99 << 14;
  QTest::newRow("100") << 100 << 15;
}

void MainWindowTest::squelchSliderPositions() {
  QFETCH(int, position);
  QFETCH(int, threshold);
  TerminalRig rig;
  auto window = rig.makeWindow();
  window->state().squelchThreshold = -99;  // so every position must write it
  auto* slider = child<QSlider>(*window, "squelchSlider");
  // A slider reports no change when it is set to the value it already has. It is therefore moved
  // elsewhere first, to 50, or to 49 when 50 is the position under test, so that the second call
  // is a real change.
  slider->setValue(position == 50 ? 49 : 50);
  slider->setValue(position);
  QCOMPARE(window->state().squelchThreshold.load(), threshold);
  // Position 0 is at the top.
  QVERIFY(slider->invertedAppearance());
}

void MainWindowTest::meters() {
  // The window alone: no processing thread publishes meanwhile.
  TerminalRig rig;
  auto window = rig.makeWindow();
  window->show();
  TerminalState& s = window->state();
  auto* figure = child<QLineEdit>(*window, "snrFigure");
  auto* snrBar = child<QProgressBar>(*window, "snrBar");
  auto* levelBar = child<QProgressBar>(*window, "levelBar");
  auto* led = child<QRadioButton>(*window, "squelchLed");

  // Nothing before the first non-zero figure; refreshed only every fifth tick.
  s.phaseErrorPower = 0.0;
  s.peakLevel = 32767;
  s.squelchOpen = 1;
  tick(*window, 4);
  QCOMPARE(levelBar->value(), 0);
  QVERIFY(!led->isChecked());
  tick(*window, 1);
  QCOMPARE(figure->text(), QString());
  QCOMPARE(window->levelBarPosition(), 102);
  QCOMPARE(levelBar->value(), 100);  // shown full
  QCOMPARE(s.peakLevel.load(), -1);
  QVERIFY(led->isChecked());
  tick(*window, 5);  // no input since: the bar keeps its position
  QCOMPARE(levelBar->value(), 100);
  s.peakLevel = 3200;
  s.squelchOpen = 0;
  tick(*window, 5);
  QCOMPARE(window->levelBarPosition(), 10);
  QCOMPARE(levelBar->value(), 10);
  QVERIFY(!led->isChecked());

  const struct {
    double power;
    int figure;
    int bar;
    int barShown;
  } cases[] = {{0.01, 31, 124, 100}, {0.15, 20, 80, 80}, {1.5, 10, 40, 40},
               {15.0, 0, 0, 0},      {30.0, -3, -12, 0}, {0.009, 0, 0, 0}};
  // The standard receiver's figure comes from the phase error power.
  window->terminal().setReceiver(ReceiverKind::Standard);
  for (const auto& c : cases) {
    s.phaseErrorPower = c.power;
    tick(*window, 5);
    QCOMPARE(figure->text(), QString("%1 dB").arg(c.figure));
    QCOMPARE(window->snrBarPosition(), c.bar);
    QCOMPARE(snrBar->value(), c.barShown);
  }
  // The enhanced receiver's is its own estimate, to the nearest dB, none
  // below 0.
  window->terminal().setReceiver(ReceiverKind::Enhanced);
  s.phaseErrorPower = 0.15;
  const struct {
    double snrDb;
    int figure;
    int bar;
    int barShown;
  } estimates[] = {{12.4, 12, 48, 48}, {12.6, 13, 52, 52}, {30.0, 30, 120, 100}, {-4.0, 0, 0, 0}, {3.0, 3, 12, 12}};
  for (const auto& c : estimates) {
    s.signalToNoise = c.snrDb;
    tick(*window, 5);
    QCOMPARE(figure->text(), QString("%1 dB").arg(c.figure));
    QCOMPARE(window->snrBarPosition(), c.bar);
    QCOMPARE(snrBar->value(), c.barShown);
  }
}

// The row name is also the expected menu text, so renaming a row changes what is tested. A carrier
// of 3 means that the command must leave the carrier alone, because the test sets 3 beforehand.
void MainWindowTest::menuCommands_data() {
  QTest::addColumn<QString>("action");
  QTest::addColumn<int>("mode");
  QTest::addColumn<int>("carrier");
  QTest::newRow("Scope") << "scopeCommand" << 1 << 3;
  QTest::newRow("Spectrum") << "spectrumCommand" << 2 << 3;
  QTest::newRow("Waterfall") << "waterfallCommand" << 9 << 3;
  QTest::newRow("Scrolling Waterfall") << "scrollingWaterfallCommand" << 10 << 3;
  QTest::newRow("freqacq") << "freqacqCommand" << 3 << 3;
  QTest::newRow("PhaseErr/Carrier") << "phaseErrorCommand" << 5 << 3;
  // Three commands share display mode 4 and differ only in the carrier they select: the lowest is
  // 0, the highest 14 and the centre 7, midway between them.
  QTest::newRow("State Center Tone") << "centreToneCommand" << 4 << 7;
  QTest::newRow("State Highest Tone") << "highestToneCommand" << 4 << 14;
  QTest::newRow("State Lowest Tone") << "lowestToneCommand" << 4 << 0;
}

void MainWindowTest::menuCommands() {
  QFETCH(QString, action);
  QFETCH(int, mode);
  QFETCH(int, carrier);
  TerminalRig rig;
  auto window = rig.makeWindow();
  // No command sets 99, so a command that failed to write the mode would be noticed, which a start
  // value equal to the expected one would hide.
  window->state().displayMode = 99;
  window->state().selectedCarrier = 3;  // untouched unless the command sets it
  QAction* a = command(*window, action.toLatin1().constData());
  // The ampersand that marks the keyboard shortcut is removed before comparing, since the row
  // names are written without it.
  QCOMPARE(a->text().remove('&'), QString(QTest::currentDataTag()));
  a->trigger();
  QCOMPARE(window->state().displayMode.load(), mode);
  QCOMPARE(window->state().selectedCarrier.load(), carrier);
  // The menu marks the display shown, and only that one.
  tick(*window, 1);
  QVERIFY(a->isCheckable() && a->isChecked());
  int checked = 0;
  // Goes through all actions of the window and not just the display ones, so a second mark
  // anywhere in the menus would raise the count above 1.
  for (QAction* other : window->findChildren<QAction*>()) checked += other->isChecked() ? 1 : 0;
  QCOMPARE(checked, 1);
}

// Leaves the program in the middle of a transmission. Closing must end the transmission first and
// stop the thread afterwards; in the other order nothing would be left to release the lines and
// the rig would stay keyed.
void MainWindowTest::exitCommandClosesWindow() {
  TerminalRig rig;
  rig.writeSetting("txport.bin", "2 comport\n");
  auto window = rig.makeWindow();
  window->show();
  window->startUp();
  QCOMPARE(command(*window, "exitCommand")->text(), QString("E&xit"));
  QTest::mouseClick(child<QPushButton>(*window, "tx"), Qt::LeftButton);
  // Waits for opening, clearing and the two set calls. Without this the exit could come before the
  // rig was keyed, and the release checked below would have nothing to undo.
  QTRY_COMPARE(rig.lines.calls().size(), std::size_t{4});  // keyed
  command(*window, "exitCommand")->trigger();
  QVERIFY(!window->isVisible());
  QCOMPARE(window->state().engineRunning.load(), 1);
  QCOMPARE(window->state().txActive.load(), 0);
  // Unkeyed by the thread's end of transmit before it stopped.
  const auto calls = rig.lines.calls();
  // At least six, because calls after the release of the two lines are allowed; only the place of
  // that release, directly after the keying, is fixed.
  QVERIFY(calls.size() >= 6);
  QCOMPARE(calls[4], std::string("clear RTS"));
  QCOMPARE(calls[5], std::string("clear DTR"));
}

// Opens the dialog twice over a running receiver: a rejected change must leave both state and file
// alone, and a confirmed one must reach the state, the file and the devices already in use.
void MainWindowTest::soundCardDialog() {
  TerminalRig rig;
  rig.writeSetting("sc.txt", "0 SCouttx\n1 SCintx\n1 SCoutrx\n0 SCintx\n");
  auto window = rig.makeWindow();
  window->show();
  window->startUp();
  TerminalState& s = window->state();
  // The squelch is closed, yet the chosen voice output is the one in use.
  QTRY_COMPARE(rig.port.lastOpenedDevice(WaveDirection::Output), 1);

  // Close request: nothing changes.
  auto watch = whenDialogOpens<SoundCardDialog>([](SoundCardDialog& d) {
    selectEntry(d, "txOutput", 1);
    d.reject();
  });
  command(*window, "soundCommand")->trigger();
  QCOMPARE(s.txOutputDevice.load(), 0);
  QCOMPARE(rig.setting("sc.txt"), std::string("0 SCouttx\n1 SCintx\n1 SCoutrx\n0 SCintx\n"));

  QStringList shown[4];
  int selected[4] = {};
  bool wholeRows = true;
  // The first watch has stopped itself after its one dialog, so it cannot reject this one although
  // it still exists. The lists are read before the new rows are selected, otherwise the test would
  // see its own choices instead of the current ones.
  auto watch2 = whenDialogOpens<SoundCardDialog>([&](SoundCardDialog& d) {
    const char* lists[] = {"txOutput", "rxInput", "voiceInput", "voiceOutput"};
    for (int i = 0; i < 4; ++i) {
      shown[i] = entries(d, lists[i]);
      selected[i] = selectedRow(*child<QListWidget>(d, lists[i]));
      wholeRows = wholeRows && showsWholeRows(*child<QListWidget>(d, lists[i]));
    }
    selectEntry(d, "txOutput", 1);
    selectEntry(d, "rxInput", 1);
    selectEntry(d, "voiceInput", -1);  // nothing: the default device
    selectEntry(d, "voiceOutput", 0);
    clickOk(d);
  });
  command(*window, "soundCommand")->trigger();
  QVERIFY(wholeRows);
  QCOMPARE(shown[0], (QStringList{"radio-tx", "headset"}));
  QCOMPARE(shown[1], (QStringList{"radio-rx", "microphone"}));
  // These four follow the order of the lists in the dialog: transmit output, radio input, voice
  // input, voice output. The file has the voice pair in the middle and the radio input last.
  QCOMPARE((QList<int>{selected[0], selected[1], selected[2], selected[3]}), (QList<int>{0, 0, 1, 1}));
  QCOMPARE(s.txOutputDevice.load(), 1);
  QCOMPARE(s.rxInputDevice.load(), 1);
  QCOMPARE(s.voiceInputDevice.load(), -1);
  QCOMPARE(s.voiceOutputDevice.load(), 0);
  // The missing selection is written as -1, on the second line. Being a valid choice, it does not
  // bring up the dialog at the next start.
  QCOMPARE(rig.setting("sc.txt"), std::string("1 SCouttx\n-1 SCintx\n0 SCoutrx\n1 SCintx\n"));
  // Receiving: the receive input and voice output are reopened at once.
  QTRY_COMPARE(rig.port.lastOpenedDevice(WaveDirection::Input), 1);
  QTRY_COMPARE(rig.port.lastOpenedDevice(WaveDirection::Output), 0);
}

// With the loop library present, the loop devices are offered for the radio side only. The
// settings name index 2 for a voice input as well, which shows what happens to a stored choice
// that its list does not contain.
void MainWindowTest::soundCardDialogWithLoopLibrary() {
  TerminalRig rig({.loopDirectory = TORVA_TESTLOOP_DIR});
  // Voice input on the loop device's index (2): not offered for voice.
  rig.writeSetting("sc.txt", "2 SCouttx\n2 SCintx\n1 SCoutrx\n2 SCintx\n");
  auto window = rig.makeWindow();
  window->show();
  window->startUp();
  QVERIFY(window->devices().loopLibraryPresent());
  QStringList shown[4];
  int selected[4] = {};
  auto watch = whenDialogOpens<SoundCardDialog>([&](SoundCardDialog& d) {
    const char* lists[] = {"txOutput", "rxInput", "voiceInput", "voiceOutput"};
    for (int i = 0; i < 4; ++i) {
      shown[i] = entries(d, lists[i]);
      selected[i] = selectedRow(*child<QListWidget>(d, lists[i]));
    }
    clickOk(d);
  });
  command(*window, "soundCommand")->trigger();
  // The loop devices come after the two sound devices in the radio lists, at row 2, so the rows of
  // the others keep their numbers. The voice lists end at row 1.
  QCOMPARE(shown[0], (QStringList{"radio-tx", "headset", SoundDeviceLayer::kLoopOutName}));
  QCOMPARE(shown[1], (QStringList{"radio-rx", "microphone", SoundDeviceLayer::kLoopInName}));
  QCOMPARE(shown[2], (QStringList{"radio-rx", "microphone"}));
  QCOMPARE(shown[3], (QStringList{"radio-tx", "headset"}));
  // Stored index 2 finds its row in both radio lists but has none in the voice input list, which
  // therefore shows no selection. Confirming without touching anything turns that into -1, so the
  // second line of the file changes from 2 to -1.
  QCOMPARE((QList<int>{selected[0], selected[1], selected[2], selected[3]}), (QList<int>{2, 2, -1, 1}));
  QCOMPARE(window->state().voiceInputDevice.load(), -1);
  QCOMPARE(rig.setting("sc.txt"), std::string("2 SCouttx\n-1 SCintx\n1 SCoutrx\n2 SCintx\n"));
}

// The rows pair a start file with a choice and give what must be saved and opened. A selection of
// -1 means that no row is marked, which is different from row 0, the entry for no port.
void MainWindowTest::comPortDialog_data() {
  QTest::addColumn<QString>("txport");   // at start
  QTest::addColumn<int>("shownSelection");
  QTest::addColumn<int>("choose");        // -1: choose nothing
  QTest::addColumn<QString>("saved");
  QTest::addColumn<QString>("openPath");
  // The choice is stored as the character '0' plus the row. With no row the sum is '0' - 1, which
  // is '/', and that is what the file then begins with; no port is opened.
  QTest::newRow("no file, OK without choosing") << "<none>" << -1 << -1 << "/ comport\n" << "";
  QTest::newRow("None closes the port") << "2 comport\n" << 2 << 0 << "0 comport\n" << "";
  QTest::newRow("Com 3") << "0 comport\n" << 0 << 3 << "3 comport\n" << "/dev/ttyFAKE2";
  // The choice is saved although no such device exists. Opening then leaves no port open, and the
  // port that was open before is given up as well.
  QTest::newRow("Com 5 without a device") << "1 comport\n" << 1 << 5 << "5 comport\n" << "";
}

void MainWindowTest::comPortDialog() {
  QFETCH(QString, txport);
  QFETCH(int, shownSelection);
  QFETCH(int, choose);
  QFETCH(QString, saved);
  QFETCH(QString, openPath);
  TerminalRig rig;
  if (txport != "<none>") rig.writeSetting("txport.bin", txport.toStdString());
  auto window = rig.makeWindow();
  window->show();
  window->startUp();
  // The starting choice and path differ from row to row, so they are noted here and compared after
  // the rejected dialog, instead of being written out as fixed values.
  const char startChoice = window->state().keyingPortChoice;
  const std::string startPath = window->keying().openPath();

  // Close request: nothing changes.
  auto watch = whenDialogOpens<ComPortDialog>([](ComPortDialog& d) {
    selectEntry(d, "ports", 4);
    d.reject();
  });
  command(*window, "comPortCommand")->trigger();
  QCOMPARE(window->state().keyingPortChoice.load(), startChoice);
  QCOMPARE(window->keying().openPath(), startPath);
  // The rig reports an absent file as missing, while the rows mark it as none, so the two words
  // have to be matched. A rejected dialog must not create the file either.
  QCOMPARE(QString::fromStdString(rig.setting("txport.bin")), txport == "<none>" ? "<missing>" : txport);

  QStringList shown;
  // -1 is a valid answer here, for a list without a selection. Starting at -2 makes a dialog that
  // was never handled fail in every row.
  int selection = -2;
  bool wholeRows = false;
  auto watch2 = whenDialogOpens<ComPortDialog>([&](ComPortDialog& d) {
    shown = entries(d, "ports");
    selection = selectedRow(*child<QListWidget>(d, "ports"));
    wholeRows = showsWholeRows(*child<QListWidget>(d, "ports"));
    selectEntry(d, "ports", choose);
    clickOk(d);
  });
  command(*window, "comPortCommand")->trigger();
  QVERIFY(wholeRows);  // "Com 8" and the rest: never half a row
  // One entry for no port and eight numbered ports, whether or not a device exists behind them.
  // Those with a device show its path after the number.
  QCOMPARE(shown.size(), 9);
  QCOMPARE(shown[0], QString("None "));
  QCOMPARE(shown[1], QString("Com 1  /dev/ttyFAKE0"));
  QCOMPARE(shown[8], QString("Com 8"));
  QCOMPARE(selection, shownSelection);
  QCOMPARE(QString::fromStdString(rig.setting("txport.bin")), saved);
  // The state holds the choice as a character, the same one that starts the saved line, so the
  // digit 3 and not the number 3.
  QCOMPARE(window->state().keyingPortChoice.load(), saved[0].toLatin1());
  QCOMPARE(QString::fromStdString(window->keying().openPath()), openPath);
}

void MainWindowTest::rigControlDialog() {
  if (!torva::test::RigServer::available()) QSKIP(torva::test::RigServer::unavailableReason().c_str());
  torva::test::RigServer rigctld;
  QVERIFY2(rigctld.running(), rigctld.error().c_str());
  TerminalRig rig;
  rig.writeSetting("txport.bin", "1 comport\n");
  const std::string damaged = "ptt cat\nmodel two\n";
  rig.writeSetting("rig.txt", damaged);
  auto window = rig.makeWindow();
  window->show();
  window->startUp();
  // A damaged file gives the defaults: the serial lines of the Set Comport choice.
  QCOMPARE(static_cast<int>(window->terminal().keyingChoice().method), static_cast<int>(PttMethod::Serial));
  QCOMPARE(window->keying().openPath(), std::string("/dev/ttyFAKE0"));
  QCOMPARE(command(*window, "rigControlCommand")->text(), QString("Rig Control"));

  // Close request: nothing changes. The CAT fields are for CAT only.
  bool catFieldsEnabled = true;
  int shownMethod = -1;
  auto watch = whenDialogOpens<RigControlDialog>([&](RigControlDialog& d) {
    shownMethod = child<QComboBox>(d, "method")->currentData().toInt();
    catFieldsEnabled = child<QComboBox>(d, "model")->isEnabled() || child<QLineEdit>(d, "port")->isEnabled() ||
                       child<QComboBox>(d, "speed")->isEnabled();
    auto* method = child<QComboBox>(d, "method");
    method->setCurrentIndex(method->findData(static_cast<int>(PttMethod::None)));
    d.reject();
  });
  command(*window, "rigControlCommand")->trigger();
  QCOMPARE(shownMethod, static_cast<int>(PttMethod::Serial));
  QVERIFY(!catFieldsEnabled);
  QCOMPARE(rig.setting("rig.txt"), damaged);
  QVERIFY(window->keying().isOpen());

  // CAT to the rigctld: saved, the serial port closed, the rig keyed by TX.
  int models = 0;
  auto watch2 = whenDialogOpens<RigControlDialog>([&](RigControlDialog& d) {
    auto* method = child<QComboBox>(d, "method");
    method->setCurrentIndex(method->findData(static_cast<int>(PttMethod::Cat)));
    catFieldsEnabled = child<QComboBox>(d, "model")->isEnabled() && child<QLineEdit>(d, "port")->isEnabled();
    auto* model = child<QComboBox>(d, "model");
    models = model->count();
    model->setCurrentIndex(model->findData(2));
    child<QLineEdit>(d, "port")->setText(" " + QString::fromStdString(rigctld.address()) + " ");
    clickOk(d);
  });
  command(*window, "rigControlCommand")->trigger();
  QVERIFY(catFieldsEnabled);
  QVERIFY(models > 100);  // Hamlib's list, not a few hand-picked ones
  QCOMPARE(rig.setting("rig.txt"), "ptt cat\nmodel 2\nport " + rigctld.address() + "\nspeed 0\ntimeout 5\n");
  QVERIFY(!window->keying().isOpen());
  QTRY_VERIFY_WITH_TIMEOUT(window->terminal().dialFrequencyHz().has_value(), 5000);
  QTest::mouseClick(child<QPushButton>(*window, "tx"), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(rigctld.pttState() == "1", 5000);
  QTest::mouseClick(child<QPushButton>(*window, "tx"), Qt::LeftButton);
  tick(*window, 5);  // the end-of-transmission countdown
  QTRY_VERIFY_WITH_TIMEOUT(rigctld.pttState() == "0", 5000);
  // The serial lines only opened at start and closed for CAT: never keyed.
  QCOMPARE(rig.lines.calls(), (std::vector<std::string>{"open /dev/ttyFAKE0", "clear RTS|DTR", "close"}));

  // Set Comport with a port: back to the serial lines, and saved so.
  auto watch3 = whenDialogOpens<ComPortDialog>([](ComPortDialog& d) {
    selectEntry(d, "ports", 2);
    clickOk(d);
  });
  command(*window, "comPortCommand")->trigger();
  QCOMPARE(window->keying().openPath(), std::string("/dev/ttyFAKE1"));
  QCOMPARE(rig.setting("rig.txt"), "ptt serial\nmodel 2\nport " + rigctld.address() + "\nspeed 0\ntimeout 5\n");
  QCOMPARE(rig.setting("txport.bin"), std::string("2 comport\n"));
  QVERIFY(!window->terminal().cat().rigChosen());
}

void MainWindowTest::rigControlDialogTransmitTimeOut() {
  TerminalRig rig;
  rig.writeSetting("txport.bin", "1 comport\n");
  rig.writeSetting("rig.txt", "ptt serial\nmodel 0\nport \nspeed 0\ntimeout 12\n");
  auto window = rig.makeWindow();
  window->show();
  window->startUp();
  QCOMPARE(window->terminal().transmitTimeout(), std::chrono::seconds(12min));
  auto* tx = child<QPushButton>(*window, "tx");
  QTest::mouseClick(tx, Qt::LeftButton);
  const std::vector<std::string> keyed = {"open /dev/ttyFAKE0", "clear RTS|DTR", "set RTS", "set DTR"};
  QTRY_COMPARE(rig.lines.calls(), keyed);

  // Shown as stored, 0..60 minutes; turned off while on air.
  int shown = -1;
  int lowest = -1;
  int highest = -1;
  QString offText;
  QString tip;
  auto watch = whenDialogOpens<RigControlDialog>([&](RigControlDialog& d) {
    auto* timeout = child<QSpinBox>(d, "timeout");
    shown = timeout->value();
    lowest = timeout->minimum();
    highest = timeout->maximum();
    tip = timeout->toolTip();
    timeout->setValue(0);
    offText = timeout->text();
    clickOk(d);
  });
  command(*window, "rigControlCommand")->trigger();
  QCOMPARE(shown, 12);
  QCOMPARE(lowest, 0);
  QCOMPARE(highest, 60);
  QCOMPARE(offText, QString("Off"));
  QVERIFY2(tip.contains("stuck"), qPrintable(tip));
  // The dialog offers model 2 where none was chosen; the serial lines do not use it.
  QCOMPARE(rig.setting("rig.txt"), std::string("ptt serial\nmodel 2\nport \nspeed 0\ntimeout 0\n"));
  QCOMPARE(window->terminal().transmitTimeout(), std::chrono::seconds(0));
  // Only the time-out changed: the port was not reopened, the rig stays keyed.
  QCOMPARE(rig.lines.calls(), keyed);
  QVERIFY(tx->isChecked());
  QCOMPARE(window->state().txActive.load(), 1);
}

void MainWindowTest::txReleasedByTheTransmitTimeOut() {
  if (!torva::test::RigServer::available()) QSKIP(torva::test::RigServer::unavailableReason().c_str());
  torva::test::RigServer rigctld;
  QVERIFY2(rigctld.running(), rigctld.error().c_str());
  TerminalRig rig;
  // The time-out's clock moves by hand: a minute passes in one step.
  auto now = std::chrono::steady_clock::time_point(1h);
  rig.setup.clock = [&now] { return now; };
  torva::test::StatusText status;
  rig.setup.deviceMessages = status.sink();
  rig.writeSetting("rig.txt", "ptt cat\nmodel 2\nport " + rigctld.address() + "\nspeed 0\ntimeout 1\n");
  auto window = rig.makeWindow();
  window->show();
  window->startUp();
  auto* tx = child<QPushButton>(*window, "tx");
  auto* text = child<QLineEdit>(*window, "textLine");
  QTest::mouseClick(tx, Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(rigctld.pttState() == "1", 10000);

  now += 55s;
  window->timerTick();
  QCOMPARE(text->text(), QString("Transmit time-out in 5 s"));
  QVERIFY(tx->isChecked());
  now += 5s;
  window->timerTick();
  QCOMPARE(text->text(), QString("Transmit time-out: unkeyed after 60 s"));
  QVERIFY(!tx->isChecked());
  // Red until the end of the transmission, as after a second press.
  QVERIFY(tx->property("onAir").toBool());
  tick(*window, 4);
  QVERIFY(!tx->property("onAir").toBool());
  QCOMPARE(window->state().txActive.load(), 0);
  QTRY_VERIFY_WITH_TIMEOUT(rigctld.pttState() == "0", 10000);
  QVERIFY2(status.str().find("Transmit time-out in 5 s\nTransmit time-out: unkeyed after 60 s\n") != std::string::npos,
           status.str().c_str());

  // The next press transmits again, with its own minute.
  tick(*window, 1);
  QTest::mouseClick(tx, Qt::LeftButton);
  QVERIFY(tx->isChecked());
  QCOMPARE(window->state().txActive.load(), 1);
  now += 50s;
  window->timerTick();
  QVERIFY(tx->isChecked());
  QCOMPARE(window->state().txActive.load(), 1);
}

// A callsign is changed to upper case on its way into the window, while the file is only rewritten
// on OK. After the rejected dialog the file still has the small letters and the window the capital
// ones.
void MainWindowTest::callsignDialog() {
  TerminalRig rig;
  rig.writeSetting("cs.txt", "g4xyz");
  auto window = rig.makeWindow();
  window->show();
  window->startUp();
  QCOMPARE(window->callsignText(), std::string("G4XYZ"));

  auto watch = whenDialogOpens<CallsignDialog>([](CallsignDialog& d) {
    child<QLineEdit>(d, "callsign")->setText("M0ABC");
    d.reject();
  });
  command(*window, "callsignCommand")->trigger();
  QCOMPARE(window->callsignText(), std::string("G4XYZ"));
  QCOMPARE(rig.setting("cs.txt"), std::string("g4xyz"));

  // The first case has a character that is no letter, which must pass unchanged. The second is
  // longer than allowed: 90 characters are cut to 79, the same limit as for a callsign read at the
  // start. The file receives the converted text, exactly as the window holds it.
  const struct {
    QString typed;
    std::string expected;
  } cases[] = {{"dl1abc/p", "DL1ABC/P"}, {QString(90, 'q'), std::string(79, 'Q')}};
  for (const auto& c : cases) {
    QString shown;
    auto watch = whenDialogOpens<CallsignDialog>([&](CallsignDialog& d) {
      auto* edit = child<QLineEdit>(d, "callsign");
      shown = edit->text();
      edit->setText(c.typed);
      clickOk(d);
    });
    command(*window, "callsignCommand")->trigger();
    QCOMPARE(window->callsignText(), c.expected);
    QCOMPARE(rig.setting("cs.txt"), c.expected);
  }
  // The next opening shows the upper-case text.
  QString shown;
  // Rejected, as only the text offered is of interest. It is the callsign from the last case
  // above, cut and in capitals, and not what was typed.
  auto watch2 = whenDialogOpens<CallsignDialog>([&](CallsignDialog& d) {
    shown = child<QLineEdit>(d, "callsign")->text();
    d.reject();
  });
  command(*window, "callsignCommand")->trigger();
  QCOMPARE(shown, QString(79, 'Q'));
}

void MainWindowTest::receiverDialog_data() {
  QTest::addColumn<QString>("file");
  QTest::addColumn<int>("atStart");
  const int standard = static_cast<int>(ReceiverKind::Standard);
  const int enhanced = static_cast<int>(ReceiverKind::Enhanced);
  const int fallback = static_cast<int>(kDefaultReceiver);
  QTest::newRow("no file") << "<none>" << fallback;
  QTest::newRow("standard") << "standard\n" << standard;
  QTest::newRow("enhanced") << "enhanced\n" << enhanced;
  // The word has to match as a whole: one letter more and the file counts as damaged, although it
  // begins with a valid name. The default receiver is then used, as when there is no file.
  QTest::newRow("damaged") << "standardx\n" << fallback;
}

void MainWindowTest::receiverDialog() {
  QFETCH(QString, file);
  QFETCH(int, atStart);
  TerminalRig rig;
  if (file != "<none>") rig.writeSetting("receiver.txt", file.toStdString());
  auto window = rig.makeWindow();
  window->show();
  window->startUp();
  QCOMPARE(static_cast<int>(window->terminal().receiver()), atStart);
  // The other receiver, chosen and kept.
  const ReceiverKind other =
      atStart == static_cast<int>(ReceiverKind::Standard) ? ReceiverKind::Enhanced : ReceiverKind::Standard;
  int shown = -1;
  // Choosing whichever receiver is not in use makes OK a real change in each of the rows, whatever
  // the default may be.
  auto watch = whenDialogOpens<ReceiverDialog>([&](ReceiverDialog& d) {
    auto* box = child<QComboBox>(d, "receiver");
    shown = box->currentData().toInt();
    box->setCurrentIndex(box->findData(static_cast<int>(other)));
    clickOk(d);
  });
  command(*window, "receiverCommand")->trigger();
  QCOMPARE(shown, atStart);
  QCOMPARE(window->terminal().receiver(), other);
  QCOMPARE(rig.setting("receiver.txt"), std::string(other == ReceiverKind::Standard ? "standard\n" : "enhanced\n"));
}

void MainWindowTest::aboutDialog() {
  TerminalRig rig;
  auto window = rig.makeWindow();
  window->show();
  // The dialog has two ways out, its own button and a close request, and both must end its modal
  // loop. Otherwise trigger() would not return and the second round could not start.
  for (bool viaButton : {true, false}) {
    QString text;
    bool opened = false;
    auto watch = whenDialogOpens<AboutDialog>(
        [&](AboutDialog& d) {
          text = child<QPlainTextEdit>(d, "credits")->toPlainText();
          if (viaButton) {
            QTest::mouseClick(child<QPushButton>(d, "close"), Qt::LeftButton);
          } else {
            d.reject();
          }
        },
        &opened);
    command(*window, "aboutCommand")->trigger();
    QVERIFY(opened);
    QVERIFY(text.startsWith("TORVA   V1.3"));
    QVERIFY(QApplication::activeModalWidget() == nullptr);
  }
}

// Saving is made to fail for three dialogs in turn. A failed save must be reported once but must
// not undo the choice, so both the warnings and the resulting state are checked.
void MainWindowTest::unwritableSettingsDirectoryChangesTerminalAndSaysSo() {
  TerminalRig rig({.firstStart = true});
  // A regular file where the settings directory would be created.
  const std::filesystem::path blocker = std::filesystem::path(rig.configHome.path().toStdString()) / "torva";
  // A regular file in the way stops the directory from being made whoever runs the test; withdrawn
  // permissions would not stop a privileged user.
  FILE* f = std::fopen(blocker.c_str(), "w");
  QVERIFY(f != nullptr);
  std::fclose(f);
  auto window = rig.makeWindow();
  window->show();
  {
    // Nothing can have been chosen: the start asks; asked again below.
    auto later = whenDialogOpens<SoundCardDialog>([](SoundCardDialog& d) { d.reject(); });
    window->startUp();
  }
  // Each confirmed dialog warns once that its choice was not saved, naming
  // the reason, and the choice still takes effect.
  QStringList warnings;
  // Makes a fresh watch on each call, because one serves a single box. It has to exist before the
  // command is triggered: the warning is modal and is raised inside the trigger, after the choice
  // dialog has been confirmed.
  auto dismissWarning = [&warnings] {
    return whenDialogOpens<QMessageBox>([&warnings](QMessageBox& box) {
      warnings << box.text();
      box.accept();
    });
  };
  {
    auto warning = dismissWarning();
    auto watch = whenDialogOpens<CallsignDialog>([](CallsignDialog& d) {
      child<QLineEdit>(d, "callsign")->setText("dl1abc");
      clickOk(d);
    });
    command(*window, "callsignCommand")->trigger();
  }
  {
    auto warning = dismissWarning();
    auto watch = whenDialogOpens<ComPortDialog>([](ComPortDialog& d) {
      selectEntry(d, "ports", 2);
      clickOk(d);
    });
    command(*window, "comPortCommand")->trigger();
  }
  {
    auto warning = dismissWarning();
    auto watch = whenDialogOpens<SoundCardDialog>([](SoundCardDialog& d) {
      selectEntry(d, "rxInput", 1);
      clickOk(d);
    });
    command(*window, "soundCommand")->trigger();
  }
  QCOMPARE(window->callsignText(), std::string("DL1ABC"));
  QCOMPARE(window->keying().openPath(), std::string("/dev/ttyFAKE1"));
  QCOMPARE(window->state().rxInputDevice.load(), 1);
  // The watches take one box per block, so three confirmed dialogs must give exactly three texts,
  // in the order in which the commands were run.
  QCOMPARE(warnings.size(), 3);
  const char* what[] = {"callsign", "keying port", "sound card selection"};
  for (int i = 0; i < 3; ++i) {
    QVERIFY2(warnings[i].contains(what[i]), qPrintable(warnings[i]));
    QVERIFY2(warnings[i].contains("cannot create") && warnings[i].contains(QString::fromStdString(blocker.string())),
             qPrintable(warnings[i]));
  }
  QVERIFY(QApplication::activeModalWidget() == nullptr);
  QVERIFY(std::filesystem::is_regular_file(blocker));
  // The obstacle was neither replaced by a directory nor written to.
  QCOMPARE(std::filesystem::file_size(blocker), std::uintmax_t{0});
}

void MainWindowTest::deviceLossAndRecoveryInTheTextLine() {
  TerminalRig rig;
  auto window = rig.makeWindow();
  window->show();
  window->startUp();
  auto* line = child<QLineEdit>(*window, "textLine");
  QTRY_VERIFY(rig.port.opens(WaveDirection::Input) >= 2);  // the receive set-up's reopen
  rig.port.setOpenFails(WaveDirection::Input, 0, true);
  rig.port.vanish(WaveDirection::Input);
  QTRY_VERIFY_WITH_TIMEOUT((window->timerTick(), line->text() == "Sound Interface, rx input device lost."), 5000);
  rig.port.setOpenFails(WaveDirection::Input, 0, false);
  // Nobody selects anything: the layer reopens the radio input by itself.
  QTRY_VERIFY_WITH_TIMEOUT((window->timerTick(), line->text() == "Sound Interface, rx input device reopened."),
                           5000);
  QCOMPARE(rig.port.lastOpenedDevice(WaveDirection::Input), 0);
}

// Recording has to go on across a change from receiving to transmitting and back, with the
// directions kept in separate files that are told apart by the end of their names.
void MainWindowTest::recordToggle() {
  TerminalRig rig;
  const std::filesystem::path recordings = rig.dir().parent_path() / "recordings";
  rig.setup.recordingsDirectory = recordings.string();
  auto window = rig.makeWindow();
  window->show();
  window->startUp();
  QAction* record = command(*window, "recordCommand");
  QCOMPARE(record->text(), QString("Record"));
  QVERIFY(record->isCheckable());
  QVERIFY(!record->isChecked());
  record->trigger();
  QVERIFY(record->isChecked());
  QVERIFY(window->terminal().recording());
  // A short transmission between two receive periods: three files.
  QTest::mouseClick(child<QPushButton>(*window, "tx"), Qt::LeftButton);
  // Waits for sound to have gone out, so that there is something for the transmit file to hold
  // before the end is requested.
  QTRY_VERIFY(rig.radioOutSamples > 10 * kBlockLength);
  QTest::mouseClick(child<QPushButton>(*window, "tx"), Qt::LeftButton);
  // The ticks run the countdown down until the receiver is active again. The pause after it gives
  // the second receive period time to be recorded before recording is switched off.
  QTRY_VERIFY_WITH_TIMEOUT((window->timerTick(), window->state().rxActive.load() == 1), 5000);
  std::this_thread::sleep_for(500ms);
  record->trigger();
  QVERIFY(!window->terminal().recording());
  QStringList names;
  for (const auto& e : std::filesystem::directory_iterator(recordings)) {
    names << QString::fromStdString(e.path().filename().string());
  }
  names.sort();
  QVERIFY2(names.size() >= 2, qPrintable(names.join(", ")));
  QVERIFY2(names.filter("-tx.wav").size() == 1, qPrintable(names.join(", ")));
  QVERIFY2(names.filter("-rx.wav").size() >= 1, qPrintable(names.join(", ")));
  for (const QString& name : names) QVERIFY2(name.startsWith("torva-2"), qPrintable(name));
}

void MainWindowTest::recordToggleWithAFolderThatCannotBeMade() {
  TerminalRig rig;
  const std::filesystem::path blocker = rig.dir().parent_path() / "blocker";
  std::filesystem::create_directories(blocker.parent_path());
  std::fclose(std::fopen(blocker.c_str(), "w"));
  rig.setup.recordingsDirectory = (blocker / "recordings").string();
  auto window = rig.makeWindow();
  window->show();
  window->startUp();
  QAction* record = command(*window, "recordCommand");
  record->trigger();
  QVERIFY(!record->isChecked());
  QVERIFY(!window->terminal().recording());
  window->timerTick();
  auto* line = child<QLineEdit>(*window, "textLine");
  const QString message = line->text();
  QVERIFY2(message.startsWith("Recording: cannot create "), qPrintable(message));
  // Longer than the field: its start is in view, cut at its end, never at
  // its front; the tooltip holds it whole. A later line goes into the
  // tooltip after it.
  QVERIFY2(line->fontMetrics().horizontalAdvance(message) > line->width(), qPrintable(message));
  QCOMPARE(line->cursorPosition(), 0);
  QVERIFY(line->inputMethodQuery(Qt::ImCursorRectangle).toRect().left() < line->width() / 4);
  QVERIFY2(line->toolTip().contains(message), qPrintable(line->toolTip()));
  record->trigger();
  window->timerTick();
  QCOMPARE(line->cursorPosition(), 0);
  QVERIFY2(line->toolTip().indexOf(message) < line->toolTip().lastIndexOf("Recording: cannot create "),
           qPrintable(line->toolTip()));
}

void MainWindowTest::burstBannerAndAlert() {
  TerminalRig rig;
  std::filesystem::copy_file(std::filesystem::path(TORVA_CHIME_DIR) / "alert.wav", rig.dir() / "alert.wav");
  std::vector<int16_t> lead(48000, 0);  // the receive set-up takes 200 ms
  rig.playOnRadio(lead);
  TransmitSettings burst;
  burst.idBurst = true;
  // Long enough after the burst for the callsign to complete a line, and
  // on air for as long again while the banner is looked at, so that the
  // squelch, which closes when the signal ends, is open for the line.
  const std::vector<int16_t> over = transmitFrames(randomFrames(300), burst);
  rig.playOnRadio(over);
  auto window = rig.makeWindow();
  window->show();
  window->startUp();
  QTest::mouseClick(child<QPushButton>(*window, "rxid"), Qt::LeftButton);
  auto* line = child<QLineEdit>(*window, "textLine");
  QTRY_VERIFY_WITH_TIMEOUT(line->text().startsWith("VORN "), 10000);
  // The enhanced detector's estimate of the 1500 Hz burst, retuned to and
  // shown with one decimal. The frequency tracker has moved the centre a
  // little since (the frames after the burst), so the banner's figure is
  // compared within its rounding plus that move.
  const double f = window->state().centreFrequency;
  QVERIFY2(std::abs(f - 1500.0) < 1.0, qPrintable(QString::number(f)));
  const double shown = line->text().mid(5, line->text().indexOf("  ") - 5).toDouble();
  QVERIFY2(std::abs(shown - f) < 0.05 + 0.2, qPrintable(line->text() + " at " + QString::number(f)));
  QCOMPARE(line->text(), QString::asprintf("VORN %.1f  TORVA", shown));
  QTRY_COMPARE(rig.alerts.load(), 1);
  // The chime plays on the chosen voice output, the headset, and nowhere else.
  QTRY_VERIFY_WITH_TIMEOUT(rig.headsetPeak.load() >= 2000, 5000);
  QCOMPARE(rig.radioOutPeak.load(), 0);
  // The sender's callsign line does not replace the banner for five seconds.
  QTRY_VERIFY_WITH_TIMEOUT(rig.radioPlayed() >= lead.size() + over.size() / 3, 20000);
  std::this_thread::sleep_for(500ms);
  QVERIFY(!rig.radioPlayedOut());
  const QString banner = line->text();
  tick(*window, Terminal::kBannerHoldTicks - 1);
  QCOMPARE(line->text(), banner);
  // Then the callsign, once two whole lines in a row have carried it; and
  // once the over has ended, nothing: neither it nor the banner stays.
  QVERIFY2(tickUntil(*window, [&] { return line->text() == "NOCALL" && !line->property("tentative").toBool(); }, 20s),
           qPrintable(line->text()));
  QVERIFY(tickUntil(*window, [&] { return rig.radioPlayedOut(); }, 30s));
  QVERIFY2(tickUntil(*window, [&] { return line->text().isEmpty(); }, 10s), qPrintable(line->text()));
}

// The processing thread has found a burst and the window closes before the banner could be shown.
// Closing has to deliver the banner and still end the thread; if each waited for the other, the
// program would hang here.
void MainWindowTest::shutdownDeliversAWaitingBanner() {
  TerminalRig rig;
  std::vector<int16_t> lead(48000, 0);
  rig.playOnRadio(lead);
  TransmitSettings burst;
  burst.idBurst = true;
  const auto signal = transmitFrames(randomFrames(10), burst);
  rig.playOnRadio(signal);
  auto window = rig.makeWindow();
  window->show();
  window->startUp();
  // Set in the state and not by clicking the button, so that no more event handling is needed from
  // here on.
  window->state().detectIdBurst = 1;
  // The GUI thread now handles no events, so the detection's banner call
  // waits for it; then the window closes.
  const std::size_t end = lead.size() + signal.size();
  // Plain sleeps are used from here on because the QTRY macros handle events while they wait,
  // which would deliver the banner too early. The limit keeps a stalled input from blocking the
  // test for good.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (rig.radioPlayed() < end && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(1500ms);
  auto* line = child<QLineEdit>(*window, "textLine");
  // An empty line before closing shows that the banner is still waiting. Without this check, one
  // shown earlier would also satisfy the test after close().
  QCOMPARE(line->text(), QString());
  window->close();
  QVERIFY2(line->text().startsWith("VORN "), "the banner was not waiting");
  QCOMPARE(window->state().engineRunning.load(), 1);
  // Past shutdown the alert may or may not have been started; never twice.
  QVERIFY(rig.alerts.load() <= 1);
}

// The three buttons differ: the left one sets action 1, the right one sets action 2 and tunes to
// the column clicked, and the middle one does not tune.
void MainWindowTest::graphForwardsMousePresses() {
  TerminalRig rig;
  auto window = rig.makeWindow();
  window->show();
  QVERIFY(QTest::qWaitForWindowExposed(window.get()));
  auto* graph = child<QWidget>(*window, "graph");
  TerminalState& s = window->state();
  QTest::mouseClick(graph, Qt::LeftButton, {}, QPoint(30, 100));
  QCOMPARE(s.clickAction.load(), 1);
  // Column 150 is bin 150: (150 + 48) x 6.25 Hz, in logical pixels whatever
  // the screen's scale.
  QTest::mouseClick(graph, Qt::RightButton, {}, QPoint(150, 100));
  QCOMPARE(s.clickAction.load(), 2);
  QCOMPARE(s.centreFrequency.load(), 1237.5);
  QTest::mouseClick(graph, Qt::MiddleButton, {}, QPoint(250, 100));
  // Column 250 would be (250 + 48) x 6.25 = 1862.5 Hz; the frequency of the click before has to
  // remain.
  QCOMPARE(s.centreFrequency.load(), 1237.5);
}

void MainWindowTest::graphIsDrawnPixelForPixel() {
  TerminalRig rig;
  auto window = rig.makeWindow();
  window->show();
  QVERIFY(QTest::qWaitForWindowExposed(window.get()));
  window->state().displayMode = kDisplaySpectrum;
  auto* graph = child<QWidget>(*window, "graph");
  // At the default size on a scale-1 screen the frame is shown as it is
  // (scaled graphs: GraphScaleTest).
  QCOMPARE(graph->size(), QSize(400, 260));
  const QPixmap shot = graph->grab();
  QCOMPARE(shot.devicePixelRatio(), 1.0);
  QCOMPARE(shot.size(), QSize(400, 260));
  // The spectrum display uses only its pens on black; any smoothing would
  // add blended colours.
  const QImage image = shot.toImage().convertToFormat(QImage::Format_RGB32);
  const QSet<QRgb> pens = {qRgb(0, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255), qRgb(255, 0, 0)};
  QSet<QRgb> seen;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) seen.insert(image.pixel(x, y));
  }
  QVERIFY(seen.size() > 1);
  QVERIFY2(seen - pens == QSet<QRgb>{}, "blended colours");
  // The band markers of 1500 Hz: blue at columns 106 and 278, red at 192.
  QCOMPARE(image.pixel(106, 100), qRgb(0, 0, 255));
  QCOMPARE(image.pixel(278, 100), qRgb(0, 0, 255));
  QCOMPARE(image.pixel(192, 100), qRgb(255, 0, 0));
}

}  // namespace torva::testing

// The test class is declared in a source file and not in a header, so the code moc generates for
// it has to be included here, after the class; the macro provides main() with a QApplication.
QTEST_MAIN(torva::testing::MainWindowTest)
#include "MainWindowTest.moc"
