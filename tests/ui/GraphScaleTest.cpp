// The graph at any size: the frequency scale's ticks against the columns
// the renderer draws frequencies in, right clicks at the graph's edges, the
// graph scaled smoothly to its widget, and the window's remembered size.
// Runs under the offscreen platform, at scale 1 and (a second CTest entry)
// at QT_SCALE_FACTOR=2.

#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QTest>
#include <array>

#include "display/GraphRenderer.h"
#include "tests/ui/TerminalRig.h"
#include "ui/FrequencyAxis.h"
#include "ui/FrequencyScale.h"

namespace torva::testing {
namespace {

// Looks a widget up by type and object name among all descendants of parent. A missing one ends
// the whole run through qFatal, so callers use the result without testing for null.
template <typename T>
T* child(QWidget& parent, const char* name) {
  T* found = parent.findChild<T*>(name);
  if (found == nullptr) qFatal("no child %s", name);
  return found;
}

// The column the renderer draws the tuned-frequency marker of frequencyHz
// in: the red line of the spectrum display, found in the frame itself.
int drawnColumn(double frequencyHz) {
  TerminalState state;
  state.displayMode = kDisplaySpectrum;
  state.centreFrequency = frequencyHz;
  const std::array<double, kSpectrumBinCount> spectrum{};
  const std::array<double, kCarrierCount> phase{};
  GraphRenderer renderer;
  renderer.paintGraph(state, spectrum, phase);
  // Row 100 is scanned from the left, so the leftmost pure red pixel gives the column. With none
  // in that row the result is -1, which the caller has to rule out before it calculates with the
  // column.
  for (int x = 0; x < FrameBuffer::kWidth; ++x) {
    if (renderer.frame().pixel(x, 100) == kRedPen) return x;
  }
  return -1;
}

// True only for exactly black, green, blue or red. qRgb sets full alpha, so the pixel passed in
// must be opaque too, and a colour off by a single step already counts as blended.
bool isPen(QRgb c) {
  return c == qRgb(0, 0, 0) || c == qRgb(0, 255, 0) || c == qRgb(0, 0, 255) || c == qRgb(255, 0, 0);
}

}  // namespace

// Qt Test runs the private slots in the order declared, and a slot ending in _data supplies the
// rows for the one it is named after. The tick and label tests only calculate; the others build a
// window from a TerminalRig of their own, so a stored size does not pass from one test to the
// next.
class GraphScaleTest : public QObject {
  Q_OBJECT

 private slots:
  void tickLandsOnTheColumnOfItsFrequency_data();
  void tickLandsOnTheColumnOfItsFrequency();
  void labelsKeepApart_data();
  void labelsKeepApart();
  void rightClickAtTheEdgesTunesToTheLimits_data();
  void rightClickAtTheEdgesTunesToTheLimits();
  void graphIsScaledSmoothlyToItsWidget_data();
  void graphIsScaledSmoothlyToItsWidget();
  void scaleFollowsTheDisplay();
  void windowSizeRememberedAcrossARestart();
  void damagedSizeFileGivesTheDefault();
};

void GraphScaleTest::tickLandsOnTheColumnOfItsFrequency_data() {
  QTest::addColumn<int>("width");
  QTest::addColumn<int>("frequency");
  // One row for each pair of width and frequency, thirty in all. The widths run from narrow to
  // wide, and 1237 is there as one that leaves remainders in the integer divisions.
  for (int width : {300, 400, 560, 800, 1000, 1237}) {
    for (int f : {500, 1000, 1500, 2000, 2500}) {
      QTest::addRow("%d px, %d Hz", width, f) << width << f;
    }
  }
}

void GraphScaleTest::tickLandsOnTheColumnOfItsFrequency() {
  QFETCH(int, width);
  QFETCH(int, frequency);
  const int column = drawnColumn(frequency);
  QVERIFY(column >= 0);
  // The other checks compare the scale with the renderer and would still pass if both shifted
  // together; this one pins the column to a fixed number.
  if (width == 400 && frequency == 1500) QCOMPARE(column, 192);
  // The tick's pixel lies inside the widget pixels that show that column.
  const std::vector<ScaleTick> ticks = scaleTicks(width, 30);
  const auto found =
      std::find_if(ticks.begin(), ticks.end(), [&](const ScaleTick& t) { return t.frequencyHz == frequency; });
  // Stops here when the scale has no tick at exactly this frequency, since found is dereferenced
  // below.
  QVERIFY(found != ticks.end());
  // First widget pixel showing the column, rounded down. In a frame of 400 columns, column 192 at
  // width 1000 starts at 192 * 1000 / 400 = 480 and ends before 482.
  const int first = column * width / FrameBuffer::kWidth;
  // A widget narrower than the frame can leave a column no pixel of its own: at width 300 with 400
  // columns, column 192 gives 144 for both ends. The max keeps the range at least one pixel wide,
  // here 144 alone.
  const int end = std::max(first + 1, (column + 1) * width / FrameBuffer::kWidth);
  QVERIFY2(found->x >= first && found->x < end,
           qPrintable(QString("x %1, column %2 shown over %3..%4").arg(found->x).arg(column).arg(first).arg(end - 1)));
  // The marker the scale draws for the tuned frequency: the same column.
  QCOMPARE(markerColumn(frequency), column);
  // And a click there tunes to it.
  QCOMPARE(columnAt(found->x, width), column);
}

void GraphScaleTest::labelsKeepApart_data() {
  QTest::addColumn<int>("width");
  QTest::addColumn<int>("labelWidth");
  // The expected distance in Hz between labelled ticks. It halves when the same labels get twice
  // the width, and doubles when labels widen or the graph shrinks.
  QTest::addColumn<int>("labelStep");
  QTest::newRow("default size") << 400 << 28 << 500;
  QTest::newRow("twice") << 800 << 28 << 250;
  QTest::newRow("wide labels") << 400 << 60 << 1000;
  QTest::newRow("narrow graph") << 200 << 28 << 1000;
}

void GraphScaleTest::labelsKeepApart() {
  QFETCH(int, width);
  QFETCH(int, labelWidth);
  QFETCH(int, labelStep);
  std::vector<int> labelled;
  for (const ScaleTick& t : scaleTicks(width, labelWidth)) {
    QVERIFY(t.x >= 0 && t.x < width);
    if (t.labelled) labelled.push_back(t.frequencyHz);
  }
  // Two labels are the least that give a distance, and the last check reads labelled[0] and
  // labelled[1] without a further test.
  QVERIFY(labelled.size() >= 2);
  for (std::size_t i = 1; i < labelled.size(); ++i) QCOMPARE(labelled[i] - labelled[i - 1], labelStep);
  // Equal steps in Hz do not prove that the texts stay clear of each other, so the pixel distance
  // must also exceed the label width.
  QVERIFY(pixelOfFrequency(labelled[1], width) - pixelOfFrequency(labelled[0], width) > labelWidth);
}

void GraphScaleTest::rightClickAtTheEdgesTunesToTheLimits_data() {
  QTest::addColumn<QSize>("windowSize");
  // A default QSize is invalid, which the test takes as leaving the window at its own size.
  QTest::newRow("default size") << QSize();
  QTest::newRow("larger") << QSize(760, 520);
}

void GraphScaleTest::rightClickAtTheEdgesTunesToTheLimits() {
  QFETCH(QSize, windowSize);
  TerminalRig rig;
  auto window = rig.makeWindow();
  if (windowSize.isValid()) window->resize(windowSize);
  window->show();
  QVERIFY(QTest::qWaitForWindowExposed(window.get()));
  auto* graph = child<QWidget>(*window, "graph");
  const int w = graph->width();
  if (windowSize.isValid()) QVERIFY(w > 400);
  // The limits are said where the operator looks for them.
  QVERIFY2(graph->toolTip().contains("925 to 2175 Hz"), qPrintable(graph->toolTip()));
  QCOMPARE(lowestClickHz(), 925.0);
  QCOMPARE(highestClickHz(), 2175.0);
  TerminalState& s = window->state();
  auto* line = child<QLineEdit>(*window, "textLine");

  QTest::mouseClick(graph, Qt::RightButton, {}, QPoint(0, 100));
  QCOMPARE(s.centreFrequency.load(), 925.0);
  QCOMPARE(line->text(), QString("A right click tunes 925 to 2175 Hz: tuned to 925 Hz."));
  // w - 1 is the last pixel inside the graph; a click at w would miss the widget.
  QTest::mouseClick(graph, Qt::RightButton, {}, QPoint(w - 1, 100));
  QCOMPARE(s.centreFrequency.load(), 2175.0);
  QCOMPARE(line->text(), QString("A right click tunes 925 to 2175 Hz: tuned to 2175 Hz."));
  // Inside the limits: the frequency under the pointer, whatever the width.
  line->clear();
  // The text line was emptied just before, so it shows whether these clicks write a message.
  // Neither may, not even the one at exactly 2175 Hz: the limit itself counts as inside.
  QTest::mouseClick(graph, Qt::RightButton, {}, QPoint(pixelOfFrequency(1500, w), 100));
  QCOMPARE(s.centreFrequency.load(), 1500.0);
  QTest::mouseClick(graph, Qt::RightButton, {}, QPoint(pixelOfFrequency(2175, w), 100));
  QCOMPARE(s.centreFrequency.load(), 2175.0);
  QVERIFY(line->text().isEmpty());
  window->close();
}

void GraphScaleTest::graphIsScaledSmoothlyToItsWidget_data() {
  QTest::addColumn<bool>("enlarged");
  QTest::newRow("default size") << false;
  QTest::newRow("nearly the screen") << true;
}

void GraphScaleTest::graphIsScaledSmoothlyToItsWidget() {
  QFETCH(bool, enlarged);
  TerminalRig rig;
  auto window = rig.makeWindow();
  const QRect available = window->screen()->availableGeometry();
  if (enlarged) window->resize(available.size() * 0.9);
  window->show();
  QVERIFY(QTest::qWaitForWindowExposed(window.get()));
  window->state().displayMode = kDisplaySpectrum;
  auto* graph = child<QWidget>(*window, "graph");
  const QSize logical = graph->size();
  const QPixmap shot = graph->grab();
  const qreal ratio = shot.devicePixelRatio();
  qInfo("device pixel ratio %g, graph %d x %d", ratio, logical.width(), logical.height());
  if (enlarged) {
    QVERIFY2(logical.width() > 400 && logical.height() > 260,
             qPrintable(QString("%1 x %2").arg(logical.width()).arg(logical.height())));
  } else {
    QCOMPARE(logical, QSize(400, 260));
    // At this size and ratio one frame pixel is one screen pixel, so nothing is blended and the
    // count further down would fail. At ratio 2 the default size is scaled as well and the test
    // goes on.
    if (ratio == 1.0) QSKIP("shown as it is (MainWindowTest.graphIsDrawnPixelForPixel)");
  }
  // grab() gives an image in device pixels while the widget's size is logical: 400 x 260 at ratio
  // 2 has to be 800 x 520.
  QCOMPARE(shot.size(), logical * ratio);
  const QImage image = shot.toImage().convertToFormat(QImage::Format_RGB32);
  const int w = image.width();
  const int h = image.height();

  // The frame covers the whole widget: the band markers of 1500 Hz run from
  // the top row to the bottom one at their scaled columns.
  auto blueAround = [&](int column, int y) {
    // Goes from frame column to frequency and back to a pixel of the grabbed image, so w is the
    // image's width and not the widget's. Smoothing can shift and dim a line, hence two pixels of
    // play either side and a low threshold for blue.
    const int x = pixelOfFrequency(columnFrequency(column), w);
    for (int dx = -2; dx <= 2; ++dx) {
      if (qBlue(image.pixel(std::clamp(x + dx, 0, w - 1), y)) > 60) return true;
    }
    return false;
  };
  // Near the top, the middle and near the bottom: with h = 520 these are rows 10, 260 and 509.
  for (int y : {h / 50, h / 2, h - 1 - h / 50}) {
    // Columns 106 and 278 lie 86 either side of column 192, where 1500 Hz is drawn.
    QVERIFY2(blueAround(106, y), qPrintable(QString("row %1").arg(y)));
    QVERIFY2(blueAround(278, y), qPrintable(QString("row %1").arg(y)));
  }
  // Not in blocks: a nearest-neighbour stretch would show only the pens;
  // the filter blends the lines' edges into the black.
  int blended = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) blended += isPen(image.pixel(x, y)) ? 0 : 1;
  }
  // More than one blended pixel per row on average, so a few stray ones do not pass for smoothing.
  QVERIFY2(blended > h, qPrintable(QString("%1 blended pixels").arg(blended)));
  // The scale is as wide as the graph and right under it.
  auto* scale = child<QWidget>(*window, "frequencyScale");
  QCOMPARE(scale->width(), graph->width());
  // Both corners are mapped into the window's coordinates, as the two widgets need not share a
  // parent. The graph's height is the first row below it, so a gap or an overlap of one pixel
  // fails.
  QCOMPARE(scale->mapTo(window.get(), QPoint(0, 0)), graph->mapTo(window.get(), QPoint(0, graph->height())));
  window->close();
}

void GraphScaleTest::scaleFollowsTheDisplay() {
  TerminalRig rig;
  auto window = rig.makeWindow();
  window->resize(700, 480);
  window->show();
  QVERIFY(QTest::qWaitForWindowExposed(window.get()));
  auto* scale = child<FrequencyScale>(*window, "frequencyScale");
  for (int32_t mode : {kDisplaySpectrum, kDisplayAcquisition, kDisplayWaterfall, kDisplayScrollingWaterfall,
                       kDisplayScope, kDisplayConstellation}) {
    window->state().displayMode = mode;
    // grab() paints the widget on the spot, so the new mode is seen without waiting for a timer
    // tick.
    const QImage image = scale->grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    QCOMPARE(scale->ticks().empty(), !FrequencyScale::hasFrequencyAxis(mode));
    if (scale->ticks().empty()) {
      // An empty strip.
      for (int x = 0; x < image.width(); x += 3) QCOMPARE(image.pixel(x, image.height() / 2), qRgb(0, 0, 0));
      continue;
    }
    // Grey beyond the frequencies a click reaches, black within.
    const int w = scale->width();
    const int row = image.height() - 1;
    // Positions are worked out in logical pixels and multiplied by the ratio only to index the
    // image. Staying 3 pixels off each limit keeps rounding at the border out of the result.
    QVERIFY(qGray(image.pixel(qFloor((pixelOfFrequency(lowestClickHz(), w) - 3) * ratio), row)) > 30);
    QCOMPARE(image.pixel(qFloor((pixelOfFrequency(lowestClickHz(), w) + 3) * ratio), row), qRgb(0, 0, 0));
    QCOMPARE(image.pixel(qFloor((pixelOfFrequency(highestClickHz(), w) - 3) * ratio), row), qRgb(0, 0, 0));
    QVERIFY(qGray(image.pixel(qFloor((pixelOfFrequency(highestClickHz(), w) + 3) * ratio), row)) > 30);
    // A tick at every tick's place, and writing under each labelled one
    // (light pixels where its label is centred), nothing between ticks.
    const int tickRow = qRound(2 * ratio);
    // Takes image pixels, not logical ones. Red is tested by itself because qGray weighs it low:
    // pure red comes to 87, under the threshold, yet should count as lit.
    auto lit = [&](int x, int y) { return qGray(image.pixel(x, y)) > 100 || qRed(image.pixel(x, y)) > 100; };
    for (const ScaleTick& t : scale->ticks()) {
      const int x = qFloor(t.x * ratio);
      // The next pixel may be the lit one instead, because a ratio that is not whole can round the
      // tick either way.
      QVERIFY2(lit(x, tickRow) || lit(std::min(x + 1, image.width() - 1), tickRow),
               qPrintable(QString("tick %1 Hz").arg(t.frequencyHz)));
      if (!t.labelled) continue;
      int light = 0;
      for (int y = image.height() / 2; y < image.height(); ++y) {
        // Searches 8 logical pixels to each side of the tick in the lower half of the strip, where
        // the label is written.
        for (int dx = -qRound(8 * ratio); dx <= qRound(8 * ratio); ++dx) {
          light += qGray(image.pixel(std::clamp(x + dx, 0, image.width() - 1), y)) > 120 ? 1 : 0;
        }
      }
      QVERIFY2(light > 4, qPrintable(QString("label %1 Hz").arg(t.frequencyHz)));
    }
    const int gap = qFloor(pixelOfFrequency(1540, scale->width()) * ratio);
    QCOMPARE(image.pixel(gap, tickRow), qRgb(0, 0, 0));
  }
  // The phase-error display: each carrier's number under its bar
  // (column 25 n + 25), nothing between the bars.
  window->state().displayMode = kDisplayPhaseError;
  const QImage image = scale->grab().toImage();
  const qreal ratio = image.devicePixelRatio();
  // This display has no ticks, yet its strip is not empty, so it would fail the loop's check for a
  // black strip and is tested apart.
  QVERIFY(scale->ticks().empty());
  // Unlike lit above, this takes logical positions and applies the ratio itself.
  auto lightAround = [&](int x, int half) {
    int light = 0;
    for (int y = image.height() / 2; y < image.height(); ++y) {
      for (int dx = -half; dx <= half; ++dx) {
        light += qGray(image.pixel(std::clamp(qFloor((x + dx) * ratio), 0, image.width() - 1), y)) > 120 ? 1 : 0;
      }
    }
    return light;
  };
  for (int n = 0; n < 15; ++n) {
    const int x = pixelOfFrequency(columnFrequency(25 * n + 25), scale->width());
    QVERIFY2(lightAround(x, 4) > 2, qPrintable(QString("carrier %1").arg(n)));
    // Carrier 0 has its number at column 25 and the next at 50; column 37 is about halfway. For
    // the last carrier, 14, the two columns are 375 and 387.
    const int between = pixelOfFrequency(columnFrequency(25 * n + 37), scale->width());
    QVERIFY2(lightAround(between, 1) == 0, qPrintable(QString("after carrier %1").arg(n)));
  }
  window->close();
}

void GraphScaleTest::windowSizeRememberedAcrossARestart() {
  TerminalRig rig;
  QSize chosen;
  {
    auto window = rig.makeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const QSize first = window->size();
    window->close();
    // Not resized: nothing is written.
    QCOMPARE(rig.setting("window.txt"), std::string("<missing>"));
    const QSize room = window->screen()->availableGeometry().size();
    // Halfway between the default size and the free screen, less a few pixels to give an unlikely
    // size. From 420 x 360 on a free area of 800 x 800 it gives 610 x 580, then 607 x 575. The
    // screen must be more than 6 pixels wider and 10 higher than the window, or the next check
    // fails.
    chosen = (first + room) / 2 - QSize(3, 5);
    QVERIFY(chosen.width() > first.width() && chosen.height() > first.height());
  }
  {
    auto window = rig.makeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->resize(chosen);
    // A resize may take effect only after events have run, so the size is polled; closing earlier
    // could store the old one.
    QTRY_COMPARE(window->size(), chosen);
    window->close();
    QCOMPARE(rig.setting("window.txt"), QString("%1 %2\n").arg(chosen.width()).arg(chosen.height()).toStdString());
  }
  auto window = rig.makeWindow();
  // Compared before show() and again after it: the stored size is applied while the window is
  // made, and showing it must not change it.
  QCOMPARE(window->size(), chosen);
  window->show();
  QVERIFY(QTest::qWaitForWindowExposed(window.get()));
  QCOMPARE(window->size(), chosen);
  const QRect available = window->screen()->availableGeometry();
  QVERIFY(available.contains(window->frameGeometry()));
  window->close();
}

void GraphScaleTest::damagedSizeFileGivesTheDefault() {
  TerminalRig rig;
  QSize standard;
  {
    auto window = rig.makeWindow();
    standard = window->size();
  }
  // Written once the first window is gone, so that window cannot overwrite it. The first number is
  // readable and the second is not; the default must return whole, not with a width of 700.
  rig.writeSetting("window.txt", "700 x\n");
  auto window = rig.makeWindow();
  QCOMPARE(window->size(), standard);
  qInfo("default %d x %d, smallest %d x %d", standard.width(), standard.height(), window->minimumSizeHint().width(),
        window->minimumSizeHint().height());
  // Larger than the screen: the window stays inside it.
  rig.writeSetting("window.txt", "9000 7000\n");
  auto large = rig.makeWindow();
  large->show();
  QVERIFY(QTest::qWaitForWindowExposed(large.get()));
  const QRect available = large->screen()->availableGeometry();
  // frameGeometry() counts the window frame too, so title bar and borders must also fit on the
  // screen.
  QVERIFY2(available.contains(large->frameGeometry()),
           qPrintable(QString("%1 x %2").arg(large->width()).arg(large->height())));
  // and fills most of it.
  QVERIFY(large->width() > available.width() * 9 / 10 && large->height() > available.height() * 8 / 10);
  large->close();
}

}  // namespace torva::testing

// Supplies main() with a QApplication, which the widgets need. The class is declared in a source
// file, so its moc output has to be included after it.
QTEST_MAIN(torva::testing::GraphScaleTest)
#include "GraphScaleTest.moc"
