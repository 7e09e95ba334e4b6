// The main window on a real X server (Xvfb) receiving a modem signal from
// the simulated sound port for a few seconds with its real 150 ms timer;
// the window is captured from the screen into the test output directory.
// The window on screens of other sizes and scales (CTest runs this on
// 1280 x 800 at scale 1 and 1280 x 900 at scale 2): inside the screen, its
// controls apart, the graph scaled, the scale's labels where they belong.

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTest>

#include <random>

#include "tests/ui/TerminalRig.h"
#include "tools/ModemSession.h"
#include "ui/FrequencyAxis.h"
#include "ui/FrequencyScale.h"

namespace torva::testing {

class ScreenshotTest : public QObject {
  Q_OBJECT

 private slots:
  void receivingASignal();
  void fitsTheScreen_data();
  void fitsTheScreen();
};

namespace {

QString saveShot(const QPixmap& shot, const QString& name) {
  const QString outDir = qEnvironmentVariable("TORVA_TEST_OUTPUT_DIR", QDir::currentPath());
  QDir().mkpath(outDir);
  const QString file = outDir + "/" + name;
  if (!shot.save(file, "PNG")) return QString();
  qInfo("screenshot: %s", qPrintable(file));
  return file;
}

}  // namespace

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

  QVERIFY(!saveShot(shot, "main-window.png").isEmpty());
}

void ScreenshotTest::fitsTheScreen_data() {
  QTest::addColumn<QString>("stored");
  QTest::newRow("default size") << QString();
  QTest::newRow("stored larger than the screen") << QString("3000 2000\n");
}

void ScreenshotTest::fitsTheScreen() {
  QFETCH(QString, stored);
  TerminalRig rig;
  if (!stored.isEmpty()) rig.writeSetting("window.txt", stored.toStdString());
  MainWindow window(rig.setup);
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  window.state().displayMode = kDisplaySpectrum;
  QScreen* screen = window.screen();
  const QRect available = screen->availableGeometry();
  const qreal ratio = screen->devicePixelRatio();
  qInfo("screen %d x %d at scale %g, window %d x %d", screen->geometry().width(), screen->geometry().height(), ratio,
        window.width(), window.height());
  QTRY_VERIFY2(available.contains(window.frameGeometry()),
               qPrintable(QString("%1,%2 %3 x %4").arg(window.frameGeometry().x()).arg(window.frameGeometry().y())
                              .arg(window.frameGeometry().width()).arg(window.frameGeometry().height())));

  // The layout holds: every control inside the window, at least its
  // smallest size, none over another.
  QList<QWidget*> controls;
  for (const char* name : {"graph", "frequencyScale", "frequency", "textLine", "snrBar", "snrFigure", "levelBar",
                           "squelchSlider", "squelchLed", "split", "alc", "analog", "tx", "rxid", "txid"}) {
    auto* w = window.findChild<QWidget*>(name);
    QVERIFY2(w != nullptr, name);
    const QRect where(w->mapTo(&window, QPoint(0, 0)), w->size());
    QVERIFY2(window.rect().contains(where), name);
    QVERIFY2(w->width() >= w->minimumSizeHint().width() && w->height() >= w->minimumSizeHint().height(), name);
    for (QWidget* other : controls) {
      const QRect there(other->mapTo(&window, QPoint(0, 0)), other->size());
      QVERIFY2(!where.intersects(there), qPrintable(QString("%1 over %2").arg(name, other->objectName())));
    }
    controls << w;
  }

  window.timerTick();
  auto* graph = window.findChild<QWidget*>("graph");
  auto* scale = window.findChild<FrequencyScale*>("frequencyScale");
  QTRY_VERIFY(!scale->ticks().empty());
  // The readout's text painted too, for the picture.
  QCoreApplication::processEvents();
  const QPixmap shot = screen->grabWindow(window.winId());
  QCOMPARE(shot.deviceIndependentSize().toSize(), window.size());
  const QImage image = shot.toImage();
  auto device = [ratio](QPoint logical) { return QPoint(qFloor(logical.x() * ratio), qFloor(logical.y() * ratio)); };
  auto at = [&](QPoint logical) { return image.pixelColor(device(logical)); };

  // The graph on the screen: its 1500 Hz marker (red) and its band edges
  // (blue) at their scaled columns, from top to bottom.
  const QPoint origin = graph->mapTo(&window, QPoint(0, 0));
  const int w = graph->width();
  auto nearColumn = [&](int column, int y, auto test) {
    const int x = pixelOfFrequency(columnFrequency(column), w);
    for (int dx = -1; dx <= 1; ++dx) {
      if (test(at(origin + QPoint(std::clamp(x + dx, 0, w - 1), y)))) return true;
    }
    return false;
  };
  for (int y : {graph->height() / 10, graph->height() / 2, graph->height() * 9 / 10}) {
    QVERIFY(nearColumn(192, y, [](QColor c) { return c.red() > 100 && c.green() < 80; }));
    QVERIFY(nearColumn(106, y, [](QColor c) { return c.blue() > 60 && c.red() < 80; }));
    QVERIFY(nearColumn(278, y, [](QColor c) { return c.blue() > 60 && c.red() < 80; }));
  }
  // Scaled on a HiDPI screen: not in blocks (blended edges beside the lines).
  if (ratio > 1) {
    int blended = 0;
    for (int dx = 0; dx < 12; ++dx) {
      const QPoint marker = origin + QPoint(pixelOfFrequency(columnFrequency(192), w), 100);
      const QColor c = image.pixelColor(device(marker) + QPoint(dx - 6, 0));
      if (c.red() > 20 && c.red() < 235) ++blended;
    }
    QVERIFY2(blended > 0, "the marker is drawn in blocks");
  }
  // The scale's labels under their ticks: light writing centred on each
  // labelled tick, in the strip right under the graph.
  const QPoint scaleOrigin = scale->mapTo(&window, QPoint(0, 0));
  QCOMPARE(scaleOrigin, origin + QPoint(0, graph->height()));
  int labels = 0;
  for (const ScaleTick& t : scale->ticks()) {
    if (!t.labelled) continue;
    ++labels;
    int light = 0;
    for (int y = scale->height() / 2; y < scale->height(); ++y) {
      for (int dx = -8; dx <= 8; ++dx) {
        light += at(scaleOrigin + QPoint(std::clamp(t.x + dx, 0, w - 1), y)).lightness() > 120 ? 1 : 0;
      }
    }
    QVERIFY2(light > 3, qPrintable(QString("label %1 Hz").arg(t.frequencyHz)));
  }
  QVERIFY(labels >= 4);
  QVERIFY(!saveShot(shot, QString("main-window-%1x%2-scale%3%4.png")
                              .arg(screen->geometry().width() * ratio)
                              .arg(screen->geometry().height() * ratio)
                              .arg(ratio)
                              .arg(stored.isEmpty() ? "" : "-stored-large"))
               .isEmpty());
  window.close();
}

}  // namespace torva::testing

QTEST_MAIN(torva::testing::ScreenshotTest)
#include "ScreenshotTest.moc"
