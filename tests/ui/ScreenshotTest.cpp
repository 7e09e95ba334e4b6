// The main window on a real X server (Xvfb) receiving a modem signal from
// the simulated sound port for a few seconds with its real 150 ms timer;
// the window is captured from the screen into the test output directory.

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTest>

#include <random>

#include "tests/ui/TerminalRig.h"
#include "tools/ModemSession.h"

namespace torva::testing {

class ScreenshotTest : public QObject {
  Q_OBJECT

 private slots:
  void receivingASignal();
};

void ScreenshotTest::receivingASignal() {
  QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
  TerminalRig rig({.timerInterval = std::chrono::milliseconds(150)});
  rig.writeSetting("sc.txt", "1 SCouttx\n1 SCintx\n1 SCoutrx\n0 SCintx\n");
  std::mt19937 rng(3);
  std::vector<CodecFrame> frames(250);  // 10 s
  for (auto& f : frames) {
    for (auto& b : f) b = rng() & 1;
  }
  TransmitSettings settings;
  settings.callsign = "DL1ABC";
  std::vector<int16_t> signal(24000, 0);
  const auto modem = transmitFrames(frames, settings);
  signal.insert(signal.end(), modem.begin(), modem.end());
  rig.playOnRadio(signal);

  MainWindow window(rig.setup);
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  window.startUp();
  QVERIFY(window.timer().isActive());
  QCOMPARE(window.timer().interval(), 150);
  window.findChild<QAction*>("scrollingWaterfallCommand")->trigger();
  auto* line = window.findChild<QLineEdit*>("textLine");
  QTRY_COMPARE_WITH_TIMEOUT(line->text(), QString("DL1ABC"), 8000);
  QTest::qWait(4000);  // let the waterfall fill a little more

  QVERIFY(window.findChild<QRadioButton*>("squelchLed")->isChecked());
  QVERIFY2(window.findChild<QLineEdit*>("snrFigure")->text().section(" ", 0, 0).toInt() >= 10,
           qPrintable(window.findChild<QLineEdit*>("snrFigure")->text()));

  const QPixmap shot = window.screen()->grabWindow(window.winId());
  QCOMPARE(shot.deviceIndependentSize().toSize(), window.size());
  // The signal's band shows in the waterfall's newest rows: the columns of
  // the 15 carriers around the pilot (column 192 at 1500 Hz) are brighter
  // on average than columns far below the band.
  const QImage image = shot.toImage();
  const QPoint graph = window.findChild<QWidget*>("graph")->mapTo(&window, QPoint(0, 0));
  auto brightness = [&](int firstColumn, int lastColumn) {
    double sum = 0;
    int n = 0;
    for (int y = 5; y < 25; ++y) {
      for (int x = firstColumn; x <= lastColumn; ++x, ++n) sum += image.pixelColor(graph + QPoint(x, y)).lightness();
    }
    return sum / n;
  };
  const double inBand = brightness(192 - 80, 192 + 80);
  const double outside = brightness(0, 80);
  QVERIFY2(inBand > outside + 20, qPrintable(QString("%1 vs %2").arg(inBand).arg(outside)));

  const QString outDir = qEnvironmentVariable("TORVA_TEST_OUTPUT_DIR", QDir::currentPath());
  QDir().mkpath(outDir);
  const QString file = outDir + "/main-window.png";
  QVERIFY(shot.save(file, "PNG"));
  qInfo("screenshot: %s", qPrintable(file));
}

}  // namespace torva::testing

QTEST_MAIN(torva::testing::ScreenshotTest)
#include "ScreenshotTest.moc"
