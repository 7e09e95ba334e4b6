// The main window over a private sound server (PulseAudio, and PipeWire
// where it runs here): a chosen device that goes missing is waited for,
// never replaced, and used again when it comes back without a restart; a
// device plugged in while the terminal runs shows up in an open dialog.
// Sinks come and go as USB cards do: null sinks loaded and unloaded.

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/KeyingPort.h"
#include "audio/PulsePort.h"
#include "tests/DeviceTestSupport.h"
#include "tests/PipeWireServer.h"
#include "tests/PulseServer.h"
#include "ui/Dialogs.h"
#include "ui/MainWindow.h"
#include "ui/SettingsFiles.h"

using namespace std::chrono_literals;

namespace torva::testing {
namespace {

// The sink that plays the part of the operator's USB headset.
constexpr const char* kHeadsetSink = "usbhead";
constexpr const char* kHeadsetName = "USB-Headset";

// One of the two private servers, with a way to plug and unplug sinks.
class Server {
 public:
  explicit Server(bool pipeWire) {
    if (pipeWire) {
      pipeWire_ = std::make_unique<test::PipeWireServer>();
    } else {
      pulse_ = std::make_unique<test::PulseServer>();
    }
  }
  bool running() const { return pulse_ ? pulse_->running() : pipeWire_->running(); }
  std::string error() const { return pulse_ ? pulse_->error() : pipeWire_->error(); }
  std::optional<std::string> pactl(const std::vector<std::string>& arguments) const {
    return pulse_ ? pulse_->pactl(arguments) : pipeWire_->pactl(arguments);
  }

  // Loads a mono null sink; false when the server refuses.
  bool plug(const std::string& sink, const std::string& description) {
    const auto module = pactl({"load-module", "module-null-sink", "sink_name=" + sink,
                               "sink_properties=device.description=" + description, "rate=48000", "channels=1"});
    if (!module) return false;
    modules_.push_back({sink, std::stoi(*module)});
    return true;
  }
  bool unplug(const std::string& sink) {
    for (auto it = modules_.begin(); it != modules_.end(); ++it) {
      if (it->first != sink) continue;
      const bool done = pactl({"unload-module", std::to_string(it->second)}).has_value();
      modules_.erase(it);
      return done;
    }
    return false;
  }

  // (sink name, stream name) of every playback stream.
  std::vector<std::pair<std::string, std::string>> playbackStreams() const {
    std::vector<std::pair<std::string, std::string>> streams;
    const auto sinks = pactl({"list", "short", "sinks"});
    const auto inputs = pactl({"list", "sink-inputs"});
    if (!sinks || !inputs) return streams;
    std::vector<std::pair<std::string, std::string>> sinkNames;  // (index, name)
    std::istringstream sinkLines(*sinks);
    for (std::string line; std::getline(sinkLines, line);) {
      std::istringstream words(line);
      std::string index, name;
      if (words >> index >> name) sinkNames.push_back({index, name});
    }
    std::istringstream lines(*inputs);
    std::string sink;
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find_first_not_of(" \t");
      if (at == std::string::npos) continue;
      const std::string text = line.substr(at);
      if (text.rfind("Sink Input #", 0) == 0) sink.clear();
      if (text.rfind("Sink: ", 0) == 0) {
        const std::string index = text.substr(6);
        for (const auto& [i, name] : sinkNames) {
          if (i == index) sink = name;
        }
      }
      const std::string key = "media.name = \"";
      if (text.rfind(key, 0) == 0) streams.push_back({sink, text.substr(key.size(), text.size() - key.size() - 1)});
    }
    return streams;
  }
  // The sinks a stream of that name plays on.
  std::vector<std::string> sinksOf(const std::string& stream) const {
    std::vector<std::string> sinks;
    for (const auto& [sink, name] : playbackStreams()) {
      if (name == stream) sinks.push_back(sink);
    }
    return sinks;
  }

 private:
  std::unique_ptr<test::PulseServer> pulse_;
  std::unique_ptr<test::PipeWireServer> pipeWire_;
  std::vector<std::pair<std::string, int>> modules_;
};

// The window over the server, with its settings in a directory of its own.
struct Station {
  explicit Station(const std::filesystem::path& settings) {
    setup.port = &port;
    setup.serialLines = &lines;
    setup.serialByIdDirectory = "/nonexistent";
    setup.settingsDirectory = settings;
    setup.loopDirectory = "/nonexistent";
    setup.startUpPause = 0ms;
    setup.timerInterval = std::chrono::hours(1);  // ticked by hand
    setup.deviceMessages = [this](const char* line) {
      std::lock_guard<std::mutex> g(lock);
      messages.emplace_back(line);
    };
  }
  bool said(const std::string& line) {
    std::lock_guard<std::mutex> g(lock);
    return std::find(messages.begin(), messages.end(), line) != messages.end();
  }
  PulsePort port;
  test::RecordingLines lines;
  TerminalSetup setup;
  std::mutex lock;
  std::vector<std::string> messages;
};

template <typename T>
T* child(QWidget& parent, const char* name) {
  T* found = parent.findChild<T*>(name);
  if (found == nullptr) qFatal("no child %s", name);
  return found;
}

QStringList entries(QDialog& dialog, const char* list) {
  QStringList texts;
  auto* l = child<QListWidget>(dialog, list);
  for (int i = 0; i < l->count(); ++i) texts << l->item(i)->text();
  return texts;
}

QString selectedText(QDialog& dialog, const char* list) {
  const auto selected = child<QListWidget>(dialog, list)->selectedItems();
  return selected.isEmpty() ? QString() : selected.first()->text();
}

bool selectByText(QDialog& dialog, const char* list, const QString& text) {
  auto* l = child<QListWidget>(dialog, list);
  const auto found = l->findItems(text, Qt::MatchExactly);
  if (found.isEmpty()) return false;
  l->setCurrentItem(found.first());
  return true;
}

// Runs handle on the sound card dialog once it is up, from its own event loop.
class DialogWatch : public QObject {
 public:
  explicit DialogWatch(std::function<void(SoundCardDialog&)> handle) : handle_(std::move(handle)) {
    connect(&poll_, &QTimer::timeout, this, [this] {
      auto* dialog = qobject_cast<SoundCardDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr || !dialog->isVisible()) return;
      poll_.stop();
      handle_(*dialog);
    });
    poll_.start(10);
  }

 private:
  std::function<void(SoundCardDialog&)> handle_;
  QTimer poll_;
};

std::string readFile(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "<missing>";
  std::string text;
  char buffer[256];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text;
}

// Polls condition (ticking the window, running its events) until it holds
// or the deadline passes: generous, for a loaded two-core machine.
bool waitFor(MainWindow& window, const std::function<bool()>& condition, std::chrono::seconds deadline = 20s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    window.timerTick();
    if (condition()) return true;
    QTest::qWait(50);
  }
  return condition();
}

}  // namespace

class DeviceWaitTest : public QObject {
  Q_OBJECT

 private slots:
  void aMissingVoiceOutputIsWaitedForAndUsedWhenItReturns_data();
  void aMissingVoiceOutputIsWaitedForAndUsedWhenItReturns();
  void anOpenDialogShowsADevicePluggedInAndMarksItMissingWhenUnplugged();
};

void DeviceWaitTest::aMissingVoiceOutputIsWaitedForAndUsedWhenItReturns_data() {
  QTest::addColumn<bool>("pipeWire");
  QTest::newRow("PulseAudio") << false;
  QTest::newRow("PipeWire") << true;
}

void DeviceWaitTest::aMissingVoiceOutputIsWaitedForAndUsedWhenItReturns() {
  QFETCH(bool, pipeWire);
  if (pipeWire && !test::PipeWireServer::available()) QSKIP("no PipeWire here");
  if (!pipeWire && !test::PulseServer::available()) QSKIP("no PulseAudio here");
  Server server(pipeWire);
  if (!server.running()) {
    if (pipeWire) QSKIP(qPrintable(QString::fromStdString("PipeWire could not start here: " + server.error())));
    QFAIL(server.error().c_str());
  }
  QTemporaryDir settings;
  QVERIFY(server.plug(kHeadsetSink, kHeadsetName));

  // First start: the operator chooses the headset for the voice output.
  {
    Station station(settings.path().toStdString());
    MainWindow window(station.setup);
    bool chosen = false;
    DialogWatch watch([&chosen](SoundCardDialog& d) {
      chosen = selectByText(d, "txOutput", "radio-link") && selectByText(d, "rxInput", "Monitor of radio-link") &&
               selectByText(d, "voiceInput", "Monitor of headset-phones") &&
               selectByText(d, "voiceOutput", kHeadsetName);
      QTest::mouseClick(child<QPushButton>(d, "ok"), Qt::LeftButton);
    });
    window.show();
    window.startUp();
    QVERIFY(chosen);
    QVERIFY(window.processingStarted());
    QVERIFY(waitFor(window, [&] { return server.sinksOf("Torva voice") == std::vector<std::string>{kHeadsetSink}; }));
    window.close();
  }
  const std::filesystem::path dir = settings.path().toStdString();
  const std::string names = readFile(dir / kDeviceNamesFile);
  QCOMPARE(names, std::string("radio-link\nMonitor of headset-phones\n") + kHeadsetName + "\nMonitor of radio-link\n");

  // Unplugged; the next start asks, showing the headset missing and chosen.
  QVERIFY(server.unplug(kHeadsetSink));
  Station station(dir);
  MainWindow window(station.setup);
  QStringList voiceOutputs;
  QString selected;
  DialogWatch watch([&](SoundCardDialog& d) {
    voiceOutputs = entries(d, "voiceOutput");
    selected = selectedText(d, "voiceOutput");
    QTest::keyClick(&d, Qt::Key_Return);
  });
  window.show();
  window.startUp();
  const QString missing = QString(kHeadsetName) + " (missing)";
  QCOMPARE(selected, missing);
  QVERIFY2(voiceOutputs.contains(missing) && voiceOutputs.contains("radio-link"), qPrintable(voiceOutputs.join('|')));
  QVERIFY(window.processingStarted());
  // Enter kept the name: the file is as before.
  QCOMPARE(readFile(dir / kDeviceNamesFile), names);

  // The other roles run; the voice goes nowhere else meanwhile.
  QVERIFY(waitFor(window, [&] {
    const auto sources = server.pactl({"list", "source-outputs"});
    return sources && sources->find("Torva receive") != std::string::npos;
  }));
  const auto quietUntil = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < quietUntil) {
    window.timerTick();
    QCOMPARE(server.sinksOf("Torva voice"), std::vector<std::string>{});
    QCOMPARE(server.sinksOf("Torva transmit"), std::vector<std::string>{});
    QTest::qWait(100);
  }
  QVERIFY(waitFor(window, [&] { return station.said("Sound Interface, voice output device missing: USB-Headset."); }));

  // Plugged in again: the voice plays on it, without a restart.
  auto* line = child<QLineEdit>(window, "textLine");
  bool lineSaidFound = false;
  QVERIFY(server.plug(kHeadsetSink, kHeadsetName));
  const auto back = std::chrono::steady_clock::now();
  QVERIFY(waitFor(window, [&] {
    lineSaidFound = lineSaidFound || line->text() == "Sound Interface, voice output device found.";
    return server.sinksOf("Torva voice") == std::vector<std::string>{kHeadsetSink};
  }));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  std::printf("voice output in use again %.2f s after the sink came back\n", seconds);
  QVERIFY(waitFor(window, [&] {
    lineSaidFound = lineSaidFound || line->text() == "Sound Interface, voice output device found.";
    return lineSaidFound;
  }));
  QCOMPARE(server.sinksOf("Torva transmit"), std::vector<std::string>{});

  // Unplugged while in use: the stream goes with it and is not moved to
  // another sink by the server.
  QVERIFY(server.unplug(kHeadsetSink));
  QVERIFY(waitFor(window, [&] { return station.said("Sound Interface, voice output device lost."); }));
  const auto goneUntil = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < goneUntil) {
    window.timerTick();
    const auto on = server.sinksOf("Torva voice");
    QVERIFY2(on.empty(), on.empty() ? "" : on.front().c_str());
    QTest::qWait(100);
  }
  window.close();
}

void DeviceWaitTest::anOpenDialogShowsADevicePluggedInAndMarksItMissingWhenUnplugged() {
  if (!test::PulseServer::available()) QSKIP("no PulseAudio here");
  Server server(false);
  QVERIFY2(server.running(), server.error().c_str());
  QTemporaryDir settings;
  Station station(settings.path().toStdString());
  // Chosen before: the radio for the radio, the server's own for the voice.
  const std::filesystem::path dir = settings.path().toStdString();
  QVERIFY(saveDeviceChoices(dir, DeviceChoices{0, -1, -1, 0}));
  QVERIFY(saveDeviceNames(dir, DeviceNames{"radio-link", "", "", "Monitor of radio-link"}));
  MainWindow window(station.setup);
  window.show();
  window.startUp();
  QVERIFY(window.processingStarted());

  bool shownPlugged = false, shownUnplugged = false, noted = false;
  QString keptAfterUnplug;
  DialogWatch watch([&](SoundCardDialog& d) {
    noted = child<QLabel>(d, "defaultDeviceNote")->text().contains("default");
    auto waitShown = [&](const QString& entry, const char* list) {
      const auto end = std::chrono::steady_clock::now() + 20s;
      while (std::chrono::steady_clock::now() < end && !entries(d, list).contains(entry)) QTest::qWait(50);
      return entries(d, list).contains(entry);
    };
    if (!server.plug("usbcard", "USB-Card")) return d.reject();
    shownPlugged = waitShown("USB-Card", "voiceOutput") && waitShown("Monitor of USB-Card", "rxInput");
    selectByText(d, "voiceOutput", "USB-Card");
    if (!server.unplug("usbcard")) return d.reject();
    shownUnplugged = waitShown("USB-Card (missing)", "voiceOutput");
    keptAfterUnplug = selectedText(d, "voiceOutput");
    QTest::mouseClick(child<QPushButton>(d, "ok"), Qt::LeftButton);
  });
  window.runSoundCardDialog();
  QVERIFY(noted);
  QVERIFY(shownPlugged);
  QVERIFY(shownUnplugged);
  QCOMPARE(keptAfterUnplug, QString("USB-Card (missing)"));
  // OK keeps the missing card: its name is stored, and nothing plays the
  // voice in its place.
  QCOMPARE(loadDeviceNames(dir)[2], std::string("USB-Card"));
  const auto quietUntil = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < quietUntil) {
    window.timerTick();
    QCOMPARE(server.sinksOf("Torva voice"), std::vector<std::string>{});
    QTest::qWait(100);
  }
  QVERIFY(waitFor(window, [&] { return station.said("Sound Interface, voice output device missing: USB-Card."); }));
  window.close();
}

}  // namespace torva::testing

QTEST_MAIN(torva::testing::DeviceWaitTest)
#include "DeviceWaitTest.moc"
