// The sound device layer over the simulated port: device lists, selection
// and reopening, the input ring and the output pool, waiting and not
// waiting, overruns, and devices that fail to open or vanish.

#include "audio/SoundDeviceLayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/LoopLibrary.h"
#include "audio/SimulatedPort.h"
#include "DeviceTestSupport.h"

namespace torva {
namespace {

std::vector<std::string> names(const char* prefix, int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(prefix + std::to_string(i));
  return v;
}

struct Harness {
  explicit Harness(int inputs = 3, int outputs = 3, double speed = 1.0)
      : port(names("in", inputs), names("out", outputs), speed),
        layer(port, loop, [this](const char* m) {
          std::lock_guard<std::mutex> g(lock);
          messages.emplace_back(m);
        }) {
    // Each recorded block carries its sequence number in every sample.
    port.setSource([this](int, int16_t* block, int length) {
      const int16_t n = static_cast<int16_t>(recorded++);
      std::fill(block, block + length, n);
    });
    port.setSink([this](int device, const int16_t* block, int) {
      std::lock_guard<std::mutex> g(lock);
      played.push_back({device, block[0]});
    });
    layer.enumerateSoundDevices(48000, "/nonexistent");
  }
  std::vector<std::pair<int, int16_t>> playedCopy() {
    std::lock_guard<std::mutex> g(lock);
    return played;
  }
  std::vector<std::string> messagesCopy() {
    std::lock_guard<std::mutex> g(lock);
    return messages;
  }

  // What the stream threads write into comes first, so that it outlives
  // the layer and the port, whose destruction stops those threads.
  std::atomic<int> recorded{0};
  std::mutex lock;
  std::vector<std::pair<int, int16_t>> played;
  std::vector<std::string> messages;
  LoopLibrary loop;
  SimulatedPort port;
  SoundDeviceLayer layer;
};

TEST(SoundDeviceLayer, ListsEveryDeviceAndSaysWhenThereAreNone) {
  Harness many(12, 4);
  EXPECT_EQ(many.layer.inputDeviceCount(), 12);
  EXPECT_EQ(many.layer.outputDeviceCount(), 4);
  EXPECT_EQ(many.layer.inputDeviceName(11), "in11");
  EXPECT_EQ(many.layer.inputDeviceName(12), "");
  EXPECT_EQ(many.layer.deviceIndex(WaveDirection::Input, "in11"), 11);
  EXPECT_EQ(many.layer.deviceIndex(WaveDirection::Input, "in12"), -1);
  // Without the loop library the settings file's numbers are the indexes.
  EXPECT_EQ(many.layer.storedNumber(WaveDirection::Input, 11), 11);
  EXPECT_EQ(many.layer.listIndex(WaveDirection::Input, 10), 10);
  EXPECT_FALSE(many.layer.loopLibraryPresent());
  EXPECT_TRUE(many.messagesCopy().empty());

  Harness none(0, 2);
  EXPECT_EQ(none.layer.inputDeviceCount(), 0);
  EXPECT_EQ(none.messagesCopy(), std::vector<std::string>{"No audio device found."});
}

TEST(SoundDeviceLayer, AnIndexBeyondTheListOpensTheDefaultDevice) {
  Harness h;
  h.layer.startInput(1920);
  h.layer.startOutput(1920);
  struct Case {
    int index, opened;
  };
  for (const Case& c : {Case{1, 1}, Case{3, -1}, Case{7, -1}, Case{0, 0}}) {
    h.layer.selectInputDevice(c.index, false);
    std::array<int16_t, 1920> block{};
    h.layer.readInputBlock(block.data());
    EXPECT_EQ(h.port.lastOpenedDevice(WaveDirection::Input), c.opened) << c.index;
  }
  // Every select reopens, even of the same device.
  const int opens = h.port.opens(WaveDirection::Input);
  h.layer.selectInputDevice(0, false);
  std::array<int16_t, 1920> block{};
  h.layer.readInputBlock(block.data());
  EXPECT_EQ(h.port.opens(WaveDirection::Input), opens + 1);
}

TEST(SoundDeviceLayer, ReadWithoutWaitingLeavesTheBlockAndWithWaitingDeliversInOrder) {
  Harness h;
  h.layer.startInput(1920);
  h.layer.selectInputDevice(0, false);
  std::array<int16_t, 1920> block;
  block.fill(-7);
  EXPECT_EQ(h.layer.readInputBlock(block.data()), ReadStatus::NotReady);  // reopened just now: nothing recorded
  EXPECT_EQ(block[0], -7);
  EXPECT_EQ(block[1919], -7);

  h.layer.selectInputDevice(0, true);
  h.layer.readInputBlock(block.data());
  int previous = block[0];
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(h.layer.readInputBlock(block.data()), ReadStatus::Block);
    EXPECT_EQ(block[0], previous + 1);
    EXPECT_EQ(block[1919], previous + 1);
    previous = block[0];
  }
}

TEST(SoundDeviceLayer, AStallLongerThanTheRingReportsOneOverrunThenTheOlderBlocksAtOnce) {
  Harness h(3, 3, 20.0);  // one block every 2 ms
  h.layer.startInput(1920);
  h.layer.selectInputDevice(0, true);
  std::array<int16_t, 1920> block{};
  h.layer.readInputBlock(block.data());
  const int first = block[0];
  // 32 buffers fill in 64 ms; stall well beyond that.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(h.layer.readInputBlock(block.data()), ReadStatus::Overrun);
  EXPECT_EQ(block[0], first + 1);  // the oldest recorded block still comes first
  int previous = block[0];
  for (int i = 2; i <= 32; ++i) {
    // These were recorded during the stall, and come in order. A loaded
    // machine may stall the reader again: blocks are lost only where a read
    // says so (an overrun), and the order holds.
    const ReadStatus status = h.layer.readInputBlock(block.data());
    ASSERT_TRUE(delivered(status));
    if (status == ReadStatus::Block) {
      EXPECT_EQ(block[0], previous + 1);
    } else {
      EXPECT_GT(block[0], previous);
    }
    previous = block[0];
  }
}

// Where the block written first after an open is played: after how many
// silent ones, -1 when it was not played.
int silentBlocksAhead(const std::vector<std::pair<int, int16_t>>& played, int16_t marker) {
  for (std::size_t i = 0; i < played.size(); ++i) {
    if (played[i].second == marker) {
      int silent = 0;
      while (silent < static_cast<int>(i) && played[i - 1 - silent].second == 0) ++silent;
      return silent;
    }
  }
  return -1;
}

TEST(SoundDeviceLayer, AWaitingOutputStartsWithSixteenSilentBlocksOneThatNeverWaitsWithTheLowWaterMark) {
  struct Case {
    bool wait;
    int silentAhead;
  };
  for (const Case c : {Case{true, SoundDeviceLayer::kOutputBuffers}, Case{false, SoundDeviceLayer::kOutputLowWater}}) {
    SCOPED_TRACE(c.wait ? "waiting" : "never waiting");
    Harness h;
    h.layer.selectOutputDevice(1, c.wait);
    h.layer.startOutput(1920);
    std::array<int16_t, 1920> block;
    block.fill(99);
    // Waiting: the write returns once a silent block has played; never
    // waiting: a free buffer is there at once.
    EXPECT_EQ(h.layer.writeOutputBlock(block.data()), WriteStatus::Queued);
    ASSERT_TRUE(test::waitFor([&] { return silentBlocksAhead(h.playedCopy(), 99) >= 0; }, std::chrono::seconds(10)));
    const auto played = h.playedCopy();
    // Only this stream played: nothing before its silence.
    EXPECT_EQ(silentBlocksAhead(played, 99), c.silentAhead);
    EXPECT_EQ(played[static_cast<std::size_t>(c.silentAhead)].second, 99);
    EXPECT_EQ(played[static_cast<std::size_t>(c.silentAhead)].first, 1);
  }
}

TEST(SoundDeviceLayer, KeepingTheOutputOpenQueuesSilenceOnlyUpToTheLowWaterMark) {
  Harness h;
  h.layer.selectOutputDevice(1, false);
  h.layer.startOutput(1920);
  // Called far more often than blocks play, as a receive cycle on a fast
  // input would: the queue never grows past the mark, and it is topped up
  // as the device plays (more is played than was queued at the open).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (h.playedCopy().size() < 3 * SoundDeviceLayer::kOutputLowWater &&
         std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(h.layer.keepOutputOpen(), WriteStatus::Queued);
    ASSERT_LE(h.layer.outputBlocksQueued(), SoundDeviceLayer::kOutputLowWater);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(h.playedCopy().size(), 3u * SoundDeviceLayer::kOutputLowWater);
  for (const auto& [device, value] : h.playedCopy()) EXPECT_EQ(value, 0);
}

TEST(SoundDeviceLayer, AnOutputThatRanDryGetsSilenceAheadOfTheBlock) {
  // 320 ms when the output waits (the transmitter's); the low-water mark
  // when it never does (the voice output), so voice is not heard later.
  struct Case {
    bool wait;
    int silentAhead;
  };
  for (const Case c : {Case{true, 8}, Case{false, SoundDeviceLayer::kOutputLowWater}}) {
    SCOPED_TRACE(c.wait ? "waiting" : "never waiting");
    Harness h(3, 3, 20.0);
    h.layer.selectOutputDevice(0, c.wait);
    h.layer.startOutput(1920);
    std::array<int16_t, 1920> block;
    block.fill(5);
    h.layer.writeOutputBlock(block.data());
    ASSERT_TRUE(test::waitFor([&] { return silentBlocksAhead(h.playedCopy(), 5) >= 0; }, std::chrono::seconds(10)));
    ASSERT_TRUE(test::waitFor([&] { return h.layer.outputBlocksQueued() == 0; }, std::chrono::seconds(10)));
    block.fill(6);
    EXPECT_EQ(h.layer.writeOutputBlock(block.data()), WriteStatus::Underrun);
    ASSERT_TRUE(test::waitFor([&] { return silentBlocksAhead(h.playedCopy(), 6) >= 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(silentBlocksAhead(h.playedCopy(), 6), c.silentAhead);
  }
}

TEST(SoundDeviceLayer, FailedAndVanishedDevicesYieldNoBlockNeverBlockAndAreReportedOnce) {
  Harness h;
  h.port.setOpenFails(WaveDirection::Input, 2, true);
  h.port.setOpenFails(WaveDirection::Output, 2, true);
  h.layer.startInput(1920);
  h.layer.startOutput(1920);
  h.layer.selectInputDevice(2, true);
  h.layer.selectOutputDevice(2, true);
  std::array<int16_t, 1920> block;
  block.fill(-5);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(h.layer.readInputBlock(block.data()), ReadStatus::Failed);
    EXPECT_EQ(h.layer.writeOutputBlock(block.data()), WriteStatus::Failed);
  }
  EXPECT_EQ(block[0], -5);
  auto messages = h.messagesCopy();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Sound Interface Start, waveInOpen() failed."), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Sound Interface Start, waveOutOpen() failed."), 1);

  // A working device, then it vanishes while a read waits on it: from then
  // on no read hands out a block, neither the last one nor what the failed
  // stream left in its buffers.
  h.layer.selectInputDevice(0, true);
  ASSERT_EQ(h.layer.readInputBlock(block.data()), ReadStatus::Block);
  h.port.setOpenFails(WaveDirection::Input, 0, true);
  std::thread pull([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    h.port.vanish(WaveDirection::Input);
  });
  int delivered = 0;
  for (int i = 0; i < 8; ++i) {
    block.fill(-9);
    const ReadStatus status = h.layer.readInputBlock(block.data());  // returns, does not hang
    if (status != ReadStatus::Failed) {
      ++delivered;
      continue;
    }
    EXPECT_EQ(block[0], -9);
    EXPECT_EQ(block[1919], -9);
  }
  pull.join();
  EXPECT_LE(delivered, 1);  // the block the vanish may have raced with
  messages = h.messagesCopy();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Sound Interface, input device lost."), 1);
}

// The operator selects nothing again: the layer tries the same device about
// once a second and carries on with fresh audio as soon as it opens.
TEST(SoundDeviceLayer, ALostDeviceIsReopenedByItselfAboutOnceASecond) {
  struct Case {
    WaveDirection direction;
    const char* lost;
    const char* reopened;
  };
  for (const Case& c : {Case{WaveDirection::Input, "Sound Interface, input device lost.",
                             "Sound Interface, input device reopened."},
                        Case{WaveDirection::Output, "Sound Interface, output device lost.",
                             "Sound Interface, output device reopened."}}) {
    SCOPED_TRACE(c.lost);
    const bool input = c.direction == WaveDirection::Input;
    Harness h;
    h.layer.startInput(1920);
    h.layer.startOutput(1920);
    h.layer.selectInputDevice(1, true);
    h.layer.selectOutputDevice(1, true);
    std::array<int16_t, 1920> block{};
    auto step = [&] {
      return input ? h.layer.readInputBlock(block.data()) == ReadStatus::Failed
                   : h.layer.writeOutputBlock(block.data()) == WriteStatus::Failed;
    };
    ASSERT_FALSE(step());
    h.port.setOpenFails(c.direction, 1, true);
    h.port.vanish(c.direction);
    const int opensAtLoss = h.port.opens(c.direction);
    // About 2.5 s of blocks with the device gone: every step fails, paced
    // at the block rate, and the layer tries again only once a second.
    const auto lossStart = std::chrono::steady_clock::now();
    for (int i = 0; i < 60; ++i) EXPECT_TRUE(step()) << i;
    const double lossSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - lossStart).count();
    EXPECT_GT(lossSeconds, 1.5) << "failed steps did not wait a block time";
    const int attempts = h.port.opens(c.direction) - opensAtLoss;
    EXPECT_GE(attempts, 1);
    EXPECT_LE(attempts, static_cast<int>(lossSeconds) + 2);

    h.port.setOpenFails(c.direction, 1, false);
    const int recordedBefore = h.recorded;
    const auto back = std::chrono::steady_clock::now();
    bool working = false;
    while (!working && std::chrono::steady_clock::now() - back < std::chrono::seconds(3)) working = !step();
    ASSERT_TRUE(working) << "not reopened";
    EXPECT_EQ(h.port.lastOpenedDevice(c.direction), 1);
    if (input) {
      EXPECT_GE(block[0], recordedBefore) << "a block from before the loss";
    }
    const auto messages = h.messagesCopy();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), c.lost), 1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), c.reopened), 1);
  }
}

TEST(SoundDeviceLayer, AReopenFindsTheSelectedDeviceByItsNameWhenTheListChanged) {
  Harness h;
  h.layer.startOutput(1920);
  h.layer.selectOutputDevice(1, true);  // "out1"
  std::array<int16_t, 1920> block;
  block.fill(4);
  ASSERT_EQ(h.layer.writeOutputBlock(block.data()), WriteStatus::Queued);
  // The server comes back listing another device first.
  h.port.setDevices(WaveDirection::Output, {"usb-codec", "out0", "out1", "out2"});
  h.port.vanish(WaveDirection::Output);
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
    if (h.layer.writeOutputBlock(block.data()) != WriteStatus::Failed) break;
  }
  EXPECT_EQ(h.port.lastOpenedDevice(WaveDirection::Output), 2);
  // Once gone from the list, the device is not replaced by whatever now has
  // its number.
  h.port.setDevices(WaveDirection::Output, {"usb-codec", "out0"});
  h.port.vanish(WaveDirection::Output);
  const int opens = h.port.opens(WaveDirection::Output);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(h.layer.writeOutputBlock(block.data()), WriteStatus::Failed);
  EXPECT_EQ(h.port.opens(WaveDirection::Output), opens);
}

TEST(SoundDeviceLayer, AbortedWaitsReturnAtOnce) {
  // A device so slow that a waiting read would block for minutes: only
  // abortWaits can release it (the test hangs if it does not).
  Harness h(3, 3, 0.0005);
  h.layer.startInput(1920);
  h.layer.startOutput(1920);
  h.layer.selectInputDevice(0, true);
  h.layer.selectOutputDevice(0, true);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    h.layer.abortWaits();
  });
  std::array<int16_t, 1920> block;
  block.fill(3);
  EXPECT_EQ(h.layer.readInputBlock(block.data()), ReadStatus::NotReady);
  EXPECT_EQ(block[0], 3);
  EXPECT_EQ(h.layer.writeOutputBlock(block.data()), WriteStatus::Dropped);  // not played
  stopper.join();
}

// A remembered device the server does not list: nothing is opened in its
// place (the default device neither), the operator is told once, however
// often the mode switches select it again, and it is opened as soon as the
// watcher sees it listed.
TEST(SoundDeviceLayer, AnAbsentDeviceIsWaitedForNeverReplacedAndOpenedOnceListed) {
  Harness h;
  h.layer.watchDevices();
  const int usb = h.layer.rememberDevice(WaveDirection::Output, "usb");
  ASSERT_EQ(usb, 3);
  EXPECT_FALSE(h.layer.devicePresent(WaveDirection::Output, usb));
  h.layer.startOutput(1920);
  std::array<int16_t, 1920> block;
  block.fill(9);
  const int opens = h.port.opens(WaveDirection::Output);
  for (int over = 0; over < 3; ++over) {
    h.layer.selectOutputDevice(usb, true, DeviceRole::VoiceOutput);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(h.layer.writeOutputBlock(block.data()), WriteStatus::Failed);
    // A transmission in between, on a device that is there.
    h.layer.selectOutputDevice(0, true, DeviceRole::TxOutput);
    EXPECT_NE(h.layer.writeOutputBlock(block.data()), WriteStatus::Failed);
  }
  h.layer.selectOutputDevice(usb, true, DeviceRole::VoiceOutput);
  EXPECT_EQ(h.layer.writeOutputBlock(block.data()), WriteStatus::Failed);
  EXPECT_EQ(h.port.opens(WaveDirection::Output), opens + 3);  // the three transmissions only
  EXPECT_EQ(h.port.lastOpenedDevice(WaveDirection::Output), 0);
  auto count = [&h](const char* line) {
    const auto messages = h.messagesCopy();
    return std::count(messages.begin(), messages.end(), line);
  };
  EXPECT_EQ(count("Sound Interface, voice output device missing: usb."), 1);

  // Plugged in: listed second, so its number and the port's index differ.
  h.port.setDevices(WaveDirection::Output, {"out0", "usb", "out1", "out2"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  WriteStatus status = WriteStatus::Failed;
  while (status == WriteStatus::Failed && std::chrono::steady_clock::now() < deadline) {
    status = h.layer.writeOutputBlock(block.data());
  }
  ASSERT_NE(status, WriteStatus::Failed) << "not opened once listed";
  EXPECT_TRUE(h.layer.devicePresent(WaveDirection::Output, usb));
  EXPECT_EQ(h.port.lastOpenedDevice(WaveDirection::Output), 1);
  EXPECT_EQ(count("Sound Interface, voice output device found."), 1);
  EXPECT_EQ(h.layer.outputDeviceName(usb), "usb");
}

// The watcher's relisting counts the changes an open dialog follows.
TEST(SoundDeviceLayer, TheWatcherFollowsTheServersLists) {
  Harness h;
  const uint64_t before = h.layer.listChanges();
  EXPECT_FALSE(h.layer.relistDevices());  // nothing changed
  EXPECT_EQ(h.layer.listChanges(), before);
  h.layer.watchDevices();
  h.port.setDevices(WaveDirection::Input, {"in0", "in1", "in2", "usb-mic"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (h.layer.inputDeviceCount() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(h.layer.inputDeviceCount(), 4);
  EXPECT_EQ(h.layer.inputDeviceName(3), "usb-mic");
  EXPECT_GT(h.layer.listChanges(), before);
}

}  // namespace
}  // namespace torva
