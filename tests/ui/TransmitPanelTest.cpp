// The real main window while it transmits, under QT_QPA_PLATFORM=offscreen
// over the simulated sound port: the level meter shows the microphone, the
// TX button is red only while the transmitter's output plays, and a press
// that cannot send says why; the callsign dialog's field has its label.

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <vector>

#include "audio/PulsePort.h"
#include "tests/PulseServer.h"
#include "tests/ui/TerminalRig.h"
#include "ui/Dialogs.h"
#include "ui/OnAirIndicator.h"

using namespace std::chrono_literals;

namespace torva::testing {
namespace {

template <typename T>
T* child(QWidget& parent, const char* name) {
  T* found = parent.findChild<T*>(name);
  if (found == nullptr) qFatal("no child %s", name);
  return found;
}

// The window's timer, ticked by hand at its own interval, so that the
// processing thread has the time between ticks it has in use.
constexpr auto kTick = 150ms;

void tickFor(MainWindow& window, std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    window.timerTick();
    QTest::qWait(kTick.count());
  }
}

// Ticks until condition holds, at most timeout; whether it did.
bool tickUntil(MainWindow& window, const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    window.timerTick();
    QTest::qWait(kTick.count());
  }
  return true;
}

// A microphone on device 1 that plays a 440 Hz tone of the given peak;
// the radio input is silent.
void playOnMicrophone(TerminalRig& rig, int peak) {
  auto phase = std::make_shared<long>(0);
  rig.port.setSource([phase, peak](int device, int16_t* block, int length) {
    for (int i = 0; i < length; ++i) {
      const double t = static_cast<double>((*phase)++) / 48000.0;
      block[i] = device == 1 ? static_cast<int16_t>(std::lround(peak * std::sin(2.0 * std::numbers::pi * 440.0 * t)))
                             : 0;
    }
  });
}

// The rig's port, but its microphone (input 1) opens and never delivers a
// block, as a source that is slow to start.
class SlowMicrophonePort : public WavePort {
 public:
  explicit SlowMicrophonePort(WavePort& port) : port_(port) {}
  std::vector<std::string> deviceNames(WaveDirection direction) override { return port_.deviceNames(direction); }
  std::unique_ptr<WaveStream> open(WaveDirection direction, int device, int blockLength,
                                   std::function<void()> wake) override {
    if (direction == WaveDirection::Input && device == 1) return std::make_unique<Silent>();
    return port_.open(direction, device, blockLength, std::move(wake));
  }

 private:
  class Silent : public WaveStream {
   public:
    void queue(WaveBuffer* buffer) override {
      std::lock_guard<std::mutex> g(lock_);
      queued_.push_back(buffer);
    }
    void start() override {}
    void reset() override {
      std::lock_guard<std::mutex> g(lock_);
      for (WaveBuffer* b : queued_) b->done.store(true, std::memory_order_release);
      queued_.clear();
    }
    bool failed() const override { return false; }

   private:
    std::mutex lock_;
    std::vector<WaveBuffer*> queued_;
  };
  WavePort& port_;
};

bool onAir(QPushButton& tx) { return tx.property("onAir").toBool(); }

}  // namespace

class TransmitPanelTest : public QObject {
  Q_OBJECT

 private slots:
  void levelBarShowsTheMicrophoneWhileTransmitting();
  void levelBarShowsARealMicrophone();
  void aMicrophoneNotYetDeliveringIsSilence();
  void txBeforeAnyDeviceIsChosenSendsNothingAndSaysWhy();
  void txRedOnlyWhileTheOutputPlays();
  void callsignFieldHasALabel();
};

void TransmitPanelTest::levelBarShowsTheMicrophoneWhileTransmitting() {
  TerminalRig rig;
  playOnMicrophone(rig, 16000);
  auto window = rig.makeWindow();
  window->show();
  window->startUp();
  auto* level = child<QProgressBar>(*window, "levelBar");
  auto* tx = child<QPushButton>(*window, "tx");
  tickFor(*window, 500ms);
  QCOMPARE(level->value(), 0);  // the radio input is silent
  QTest::mouseClick(tx, Qt::LeftButton);
  // The tone's peak of 16000 is 50 on the bar (a sample taken every 4th of
  // them may miss the crest by a little).
  QVERIFY(tickUntil(*window, [&] { return level->value() >= 45; }));
  QVERIFY(level->value() <= 50);
  QTest::mouseClick(tx, Qt::LeftButton);
  QVERIFY(tickUntil(*window, [&] { return window->state().rxActive == 1; }));
  QVERIFY(tickUntil(*window, [&] { return level->value() == 0; }));
}

// A tone of the given peak, 30 s at 48000/s, in a raw file for pacat.
std::string toneFile(const QTemporaryDir& dir, const char* name, int peak, double hz) {
  const std::string path = (dir.path() + "/" + name).toStdString();
  std::vector<int16_t> samples(48000 * 30);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(std::lround(peak * std::sin(2.0 * std::numbers::pi * hz * i / 48000.0)));
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(samples.data(), sizeof(int16_t), samples.size(), f);
  std::fclose(f);
  return path;
}

pid_t playInto(const std::string& sink, const std::string& file) {
  std::vector<std::string> command{"pacat", "--playback", "--device=" + sink, "--rate=48000", "--channels=1",
                                   "--format=s16le", "--latency-msec=40", file};
  std::vector<char*> argv = test::argvOf(command);
  pid_t player = 0;
  return posix_spawnp(&player, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? player : -1;
}

// On a private PulseAudio: the radio input hears a loud tone, the
// microphone (the monitor of a sink of its own) a quieter one.
void TransmitPanelTest::levelBarShowsARealMicrophone() {
  if (!test::PulseServer::available()) QSKIP("no private sound server");
  test::PulseServer server;
  QVERIFY2(server.running(), server.error().c_str());
  QVERIFY(server.pactl({"load-module", "module-null-sink", "sink_name=mic",
                        "sink_properties=device.description=mic-in", "rate=48000", "channels=1"}));
  QTemporaryDir files;
  const pid_t radio = playInto("radio", toneFile(files, "radio.raw", 20000, 1000.0));  // bar 62
  const pid_t mic = playInto("mic", toneFile(files, "mic.raw", 8000, 440.0));          // bar 25
  QVERIFY(radio > 0 && mic > 0);
  TerminalRig rig;
  PulsePort port;
  rig.setup.port = &port;
  rig.writeSetting("devices.txt", "radio-link\nMonitor of mic-in\nheadset-phones\nMonitor of radio-link\n");
  auto window = rig.makeWindow();
  window->show();
  window->startUp();
  QVERIFY(window->processingStarted());
  auto* level = child<QProgressBar>(*window, "levelBar");
  auto* tx = child<QPushButton>(*window, "tx");
  QVERIFY(tickUntil(*window, [&] { return level->value() >= 58; }));  // the radio
  QTest::mouseClick(tx, Qt::LeftButton);
  QVERIFY(tickUntil(*window, [&] { return level->value() >= 22 && level->value() <= 26; }));
  for (int i = 0; i < 10; ++i) {
    tickFor(*window, kTick);
    QVERIFY2(level->value() >= 22 && level->value() <= 26, qPrintable(QString("bar at %1").arg(level->value())));
  }
  // Received again: the radio.
  QTest::mouseClick(tx, Qt::LeftButton);
  QVERIFY(tickUntil(*window, [&] { return level->value() >= 58; }));
  window->close();
  test::endChild(radio, SIGTERM);
  test::endChild(mic, SIGTERM);
}

void TransmitPanelTest::aMicrophoneNotYetDeliveringIsSilence() {
  TerminalRig rig;
  auto phase = std::make_shared<long>(0);
  rig.port.setSource([phase](int device, int16_t* block, int length) {
    for (int i = 0; i < length; ++i) {
      const double t = static_cast<double>((*phase)++) / 48000.0;
      block[i] = device == 0 ? static_cast<int16_t>(std::lround(20000 * std::sin(2.0 * std::numbers::pi * 1000.0 * t)))
                             : 0;
    }
  });
  SlowMicrophonePort port(rig.port);
  rig.setup.port = &port;
  auto window = rig.makeWindow();
  window->show();
  window->startUp();
  auto* level = child<QProgressBar>(*window, "levelBar");
  QVERIFY(tickUntil(*window, [&] { return level->value() >= 58; }));  // the radio
  QTest::mouseClick(child<QPushButton>(*window, "tx"), Qt::LeftButton);
  // Nothing from the microphone yet: silence goes out and is shown, never
  // the radio's last block again.
  QVERIFY(tickUntil(*window, [&] { return level->value() == 0; }));
  for (int i = 0; i < 10; ++i) {
    tickFor(*window, kTick);
    QCOMPARE(level->value(), 0);
  }
  QVERIFY(rig.radioOutSamples > 0);
}

void TransmitPanelTest::txBeforeAnyDeviceIsChosenSendsNothingAndSaysWhy() {
  TerminalRig rig({.firstStart = true});
  rig.writeSetting("txport.bin", "1 comport\n");
  auto window = rig.makeWindow();
  auto later = std::make_unique<QTimer>();
  bool asked = false;
  // The first start's dialog, closed without a choice.
  QTimer::singleShot(0, [&] {
    auto poll = [&] {
      if (auto* d = qobject_cast<SoundCardDialog*>(QApplication::activeModalWidget()); d != nullptr && !asked) {
        asked = true;
        d->reject();
      }
    };
    QObject::connect(later.get(), &QTimer::timeout, poll);
    later->start(10);
  });
  window->show();
  window->startUp();
  QVERIFY(asked);
  later->stop();
  QVERIFY(!window->processingStarted());
  auto* tx = child<QPushButton>(*window, "tx");
  auto* text = child<QLineEdit>(*window, "textLine");
  const TerminalState& s = window->state();
  QTest::mouseClick(tx, Qt::LeftButton);
  QVERIFY(!tx->isChecked());
  QCOMPARE(text->text(), QString(OnAirIndicator::kNoDevicesText));
  QCOMPARE(s.txActive.load(), 0);
  tickFor(*window, 300ms);
  QVERIFY(!onAir(*tx));
  QVERIFY(!tx->isChecked());

  // Devices chosen afterwards: the terminal receives; the earlier press
  // left nothing armed that would key the rig now.
  later = std::make_unique<QTimer>();
  QObject::connect(later.get(), &QTimer::timeout, [&] {
    if (auto* d = qobject_cast<SoundCardDialog*>(QApplication::activeModalWidget()); d != nullptr) {
      for (const auto& [list, row] : {std::pair{"txOutput", 0}, {"rxInput", 0}, {"voiceInput", 1}, {"voiceOutput", 1}}) {
        child<QListWidget>(*d, list)->setCurrentRow(row);
      }
      QTest::mouseClick(child<QPushButton>(*d, "ok"), Qt::LeftButton);
    }
  });
  later->start(10);
  QVERIFY(window->runSoundCardDialog());
  later->stop();
  QVERIFY(window->processingStarted());
  QVERIFY(tickUntil(*window, [&] { return rig.port.opens(WaveDirection::Input) > 0; }));
  tickFor(*window, 600ms);
  QCOMPARE(s.txActive.load(), 0);
  QVERIFY(!onAir(*tx));
  for (const std::string& call : rig.lines.calls()) QVERIFY2(call.rfind("set", 0) != 0, call.c_str());
  // Now a press transmits, and the button turns red once the output plays.
  QTest::mouseClick(tx, Qt::LeftButton);
  QVERIFY(tx->isChecked());
  QVERIFY(tickUntil(*window, [&] { return onAir(*tx); }));
  QVERIFY(rig.radioOutSamples > 0);
}

void TransmitPanelTest::txRedOnlyWhileTheOutputPlays() {
  TerminalRig rig;
  rig.port.setOpenFails(WaveDirection::Output, 0, true);  // the radio's output
  auto window = rig.makeWindow();
  window->show();
  window->startUp();
  auto* tx = child<QPushButton>(*window, "tx");
  auto* text = child<QLineEdit>(*window, "textLine");
  QTest::mouseClick(tx, Qt::LeftButton);
  QVERIFY(tx->isChecked());
  // Pressed, not red; after the grace time the text line says why.
  QVERIFY(tickUntil(*window, [&] { return text->text() == OnAirIndicator::kNotPlayingText; }));
  QVERIFY(!onAir(*tx));
  QVERIFY(tx->isChecked());
  QCOMPARE(rig.radioOutSamples.load(), 0);
  // The output opens again: red while it plays.
  rig.port.setOpenFails(WaveDirection::Output, 0, false);
  QVERIFY(tickUntil(*window, [&] { return onAir(*tx); }));
  QVERIFY(tickUntil(*window, [&] { return rig.radioOutSamples > 0; }));
  // Lost while on air: no longer red.
  rig.port.setOpenFails(WaveDirection::Output, 0, true);
  rig.port.vanish(WaveDirection::Output);
  QVERIFY(tickUntil(*window, [&] { return !onAir(*tx); }));
  QVERIFY(tx->isChecked());
  // Ended by the operator: released, not red, and the next over's wait is
  // told again.
  QTest::mouseClick(tx, Qt::LeftButton);
  QVERIFY(tickUntil(*window, [&] { return window->state().txStopCountdown < 0; }));
  QCOMPARE(window->state().txActive.load(), 0);
  QVERIFY(!onAir(*tx));
  text->clear();
  QTest::mouseClick(tx, Qt::LeftButton);
  QVERIFY(tickUntil(*window, [&] { return text->text() == OnAirIndicator::kNotPlayingText; }));
  QVERIFY(!onAir(*tx));
}

void TransmitPanelTest::callsignFieldHasALabel() {
  TerminalRig rig;
  auto window = rig.makeWindow();
  window->show();
  CallsignDialog dialog(window->terminal(), rig.dir(), window.get());
  dialog.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dialog));
  auto* label = child<QLabel>(dialog, "callsignLabel");
  auto* edit = child<QLineEdit>(dialog, "callsign");
  QCOMPARE(label->text(), QString("&Your callsign"));
  QCOMPARE(label->buddy(), edit);
  QVERIFY(label->isVisible());
  // Above the field, not over it.
  QVERIFY(label->geometry().bottom() < edit->geometry().top());
  QVERIFY(label->geometry().left() <= edit->geometry().left());
  // Its mnemonic takes the focus to the field.
  auto* ok = child<QPushButton>(dialog, "ok");
  ok->setFocus();
  QTRY_VERIFY(ok->hasFocus());
  QTest::keyClick(&dialog, Qt::Key_Y, Qt::AltModifier);
  QTRY_VERIFY(edit->hasFocus());
}

}  // namespace torva::testing

QTEST_MAIN(torva::testing::TransmitPanelTest)
#include "TransmitPanelTest.moc"
