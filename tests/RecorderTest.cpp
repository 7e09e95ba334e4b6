// Recordings of the radio audio: the recorder's ring never holds up the
// processing thread, each receive and transmit period is a file of its
// own, a file reads as a WAV while it is being written, and a recording of
// the running terminal decodes again, every frame.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DeviceTestSupport.h"
#include "TempDir.h"
#include "TestFrames.h"
#include "TestTerminal.h"
#include "audio/SimulatedPort.h"
#include "dsp/VoiceCodecPort.h"
#include "station/Recorder.h"
#include "station/WavFile.h"
#include "tools/ModemSession.h"
#include "tools/ReceiveSession.h"
#include "tools/TransmitSession.h"

namespace torva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;
using test::waitFor;

constexpr int kBlock = kBlockLength;

std::array<int16_t, kBlock> numberedBlock(int n) {
  std::array<int16_t, kBlock> block{};
  for (int i = 0; i < kBlock; ++i) block[static_cast<std::size_t>(i)] = static_cast<int16_t>(n * 7 + i % 13);
  return block;
}

// Keeps what it is given; write() can be held until release().
class HeldSink : public RecordingSink {
 public:
  struct Period {
    RadioDirection direction;
    std::vector<int> blocks;  // the number in each block's first sample / 7
  };
  bool begin(RadioDirection direction, std::chrono::system_clock::time_point, std::string&) override {
    std::lock_guard<std::mutex> g(lock_);
    periods_.push_back({direction, {}});
    return true;
  }
  bool write(const int16_t* block, std::string&) override {
    std::unique_lock<std::mutex> g(lock_);
    ++writesStarted_;
    released_.wait(g, [this] { return !held_; });
    periods_.back().blocks.push_back(block[0] / 7);
    return true;
  }
  bool refresh(std::string&) override { return true; }
  bool end(std::string&) override { return true; }

  void hold() {
    std::lock_guard<std::mutex> g(lock_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> g(lock_);
      held_ = false;
    }
    released_.notify_all();
  }
  int writesStarted() {
    std::lock_guard<std::mutex> g(lock_);
    return writesStarted_;
  }
  std::vector<Period> periods() {
    std::lock_guard<std::mutex> g(lock_);
    return periods_;
  }

 private:
  std::mutex lock_;
  std::condition_variable released_;
  bool held_ = false;
  int writesStarted_ = 0;
  std::vector<Period> periods_;
};

TEST(Recorder, AFullRingDropsAndCountsButNeverHoldsUpTheProducer) {
  auto owned = std::make_unique<HeldSink>();
  HeldSink& sink = *owned;
  sink.hold();
  std::vector<std::string> messages;
  Recorder recorder([&](const char* line) { messages.emplace_back(line); });
  recorder.start(std::move(owned));
  // The writer takes the first block and then hangs in write, like a disk
  // that stopped answering; the producer goes on regardless.
  constexpr int kOffered = 1000;
  recorder.record(RadioDirection::Receive, numberedBlock(0).data());
  ASSERT_TRUE(waitFor([&] { return sink.writesStarted() == 1; }, 5s));
  for (int n = 1; n < kOffered; ++n) recorder.record(RadioDirection::Receive, numberedBlock(n).data());
  // Everything beyond a full ring (the block in the writer's hands still
  // holds its slot) went.
  EXPECT_EQ(recorder.droppedBlocks(), kOffered - Recorder::kRingBlocks);

  sink.release();
  recorder.stop();
  const auto periods = sink.periods();
  ASSERT_EQ(periods.size(), 1u);
  std::vector<int> expected;
  for (int n = 0; n < Recorder::kRingBlocks; ++n) expected.push_back(n);
  EXPECT_EQ(periods[0].blocks, expected) << "the blocks kept are the oldest, in order";
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Recording: " + std::to_string(kOffered - Recorder::kRingBlocks) +
                             " blocks of 40 ms were dropped: the disk did not keep up");
}

TEST(Recorder, EachReceiveAndTransmitPeriodIsAFileOfItsOwn) {
  struct Block {
    bool beginPeriod;
    RadioDirection direction;
  };
  const auto rx = RadioDirection::Receive;
  const auto tx = RadioDirection::Transmit;
  const std::vector<Block> blocks = {
      {true, rx}, {false, rx}, {true, tx}, {false, tx},  // receive, then a transmission
      {true, rx},                                        // receive again
      {true, rx}, {false, rx},                           // a new cycle without a transmission in between
      {false, tx},                                       // the direction alone also starts a file
  };
  auto owned = std::make_unique<HeldSink>();
  HeldSink& sink = *owned;
  Recorder recorder;
  recorder.record(rx, numberedBlock(99).data());  // not recording yet: not kept
  recorder.start(std::move(owned));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].beginPeriod) recorder.beginPeriod();
    recorder.record(blocks[i].direction, numberedBlock(static_cast<int>(i)).data());
  }
  recorder.stop();
  recorder.record(rx, numberedBlock(98).data());  // stopped: not kept
  const auto periods = sink.periods();
  ASSERT_EQ(periods.size(), 5u);
  const std::vector<std::pair<RadioDirection, std::vector<int>>> expected = {
      {rx, {0, 1}}, {tx, {2, 3}}, {rx, {4}}, {rx, {5, 6}}, {tx, {7}}};
  for (std::size_t i = 0; i < periods.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(periods[i].direction, expected[i].first);
    EXPECT_EQ(periods[i].blocks, expected[i].second);
  }
  EXPECT_EQ(recorder.droppedBlocks(), 0);
}

TEST(Recorder, FileNamesAreUtcTimestampsWithTheDirection) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 22;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 7;
  const auto at = std::chrono::system_clock::from_time_t(timegm(&t)) + 999ms;
  EXPECT_EQ(WavRecordingFiles::fileName(RadioDirection::Receive, at), "torva-20261222-090507Z-rx.wav");
  EXPECT_EQ(WavRecordingFiles::fileName(RadioDirection::Transmit, at), "torva-20261222-090507Z-tx.wav");
  EXPECT_EQ(WavRecordingFiles::fileName(RadioDirection::Transmit, at, 3), "torva-20261222-090507Z-tx-3.wav");
}

// The samples of a WAV file as libsndfile reads them; false when it does not.
bool readWav(const fs::path& path, std::vector<int16_t>& samples, SF_INFO& info) {
  info = {};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return false;
  samples.assign(static_cast<std::size_t>(info.frames), 0);
  const sf_count_t got = sf_read_short(file, samples.data(), info.frames);
  sf_close(file);
  return got == info.frames;
}

std::vector<fs::path> filesIn(const fs::path& dir, const std::string& ending) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
      found.push_back(e.path());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(Recorder, AFileReadsAsAWavWhileItIsWrittenAndWholeAtTheEnd) {
  TempDir dir;
  Recorder recorder;
  ASSERT_TRUE(recorder.start(dir / "recordings"));  // the folder is made
  constexpr int kBlocks = 30;
  std::vector<int16_t> sent;
  for (int n = 0; n < kBlocks; ++n) {
    const auto block = numberedBlock(n);
    sent.insert(sent.end(), block.begin(), block.end());
    recorder.record(RadioDirection::Transmit, block.data());
  }
  std::vector<fs::path> files;
  ASSERT_TRUE(waitFor([&] { return !(files = filesIn(dir / "recordings", "-tx.wav")).empty(); }, 5s));
  ASSERT_EQ(files.size(), 1u);
  // Within about a second the header says what has been written so far.
  std::vector<int16_t> samples;
  SF_INFO info{};
  ASSERT_TRUE(waitFor([&] { return readWav(files[0], samples, info) && samples.size() == sent.size(); }, 3s))
      << samples.size() << " samples readable of " << sent.size();
  EXPECT_TRUE(recorder.active());
  EXPECT_EQ(samples, sent);
  EXPECT_EQ(info.samplerate, kDeviceRate);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);

  for (int n = kBlocks; n < 2 * kBlocks; ++n) {
    const auto block = numberedBlock(n);
    sent.insert(sent.end(), block.begin(), block.end());
    recorder.record(RadioDirection::Transmit, block.data());
  }
  recorder.stop();
  ASSERT_TRUE(readWav(files[0], samples, info));
  EXPECT_EQ(samples, sent);
  EXPECT_EQ(fs::file_size(files[0]), WavFile::kHeaderBytes + 2 * sent.size());
}

TEST(Recorder, AFolderThatCannotBeMadeGivesOneLineAndNoRecording) {
  TempDir dir;
  std::ofstream(dir / "blocker") << "a file in the way";
  std::vector<std::string> messages;
  Recorder recorder([&](const char* line) { messages.emplace_back(line); });
  EXPECT_FALSE(recorder.start(dir / "blocker/recordings"));
  EXPECT_FALSE(recorder.active());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("Recording: cannot create " + dir / "blocker/recordings", 0), 0u) << messages[0];
}

// ---------------------------------------------------------------------------
// The running terminal records a transmission and a reception; both files
// decode again with torva-modem's receiver.

using Frame = std::array<uint8_t, kCodecBits>;
using test::frameNumbers;
using test::NumberingCodec;

// What torva-modem rx takes from a recording, after half a second of
// silence (a recording made as the terminal switches starts with the
// signal, which a receiver from its zero state needs a moment to lock to).
std::vector<Frame> decode(std::vector<int16_t> samples) {
  samples.insert(samples.begin(), kDeviceRate / 2, int16_t(0));
  std::vector<Frame> frames;
  ReceiveEvents events;
  events.frame = [&frames](const CodecFrame& f) { frames.push_back(f); };
  ReceiveSession session(ReceiveSettings{}, nullptr, events);
  std::array<int16_t, kBlock> block{};
  for (std::size_t at = 0; at < samples.size(); at += kBlock) {
    block.fill(0);
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(at),
              samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), at + kBlock)), block.begin());
    session.receiveBlock(block.data());
  }
  session.finish();
  return frames;
}

TEST(RecorderTerminal, ATransmissionAndAReceptionRecordedOnTheSimulatedPortDecodeAgainEveryFrame) {
  TempDir dir;
  // What the radio receives after the transmission: frames of its own.
  std::vector<CodecFrame> heard(150);
  std::mt19937 rng(11);
  for (auto& f : heard) {
    for (auto& bit : f) bit = static_cast<uint8_t>(rng() & 1);
  }
  const std::vector<int16_t> signal = transmitFrames(heard, TransmitSettings{});
  std::atomic<std::size_t> played{0};
  // The radio gives the signal once the terminal receives (its input also
  // runs for a moment when the processing thread starts).
  std::atomic<bool> receiving{false};
  SimulatedPort port({"radio-rx", "microphone"}, {"radio-tx", "headset"}, 4.0);
  port.setSource([&](int device, int16_t* block, int length) {
    const bool radio = device == 0 && receiving;
    for (int i = 0; i < length; ++i) {
      const std::size_t at = played + static_cast<std::size_t>(i);
      block[i] = radio && at < signal.size() ? signal[at] : int16_t(0);
    }
    if (radio) played += static_cast<std::size_t>(length);
  });
  std::mutex sentLock;
  std::vector<int16_t> toRadio;
  port.setSink([&](int device, const int16_t* block, int length) {
    if (device != 0) return;
    std::lock_guard<std::mutex> g(sentLock);
    toRadio.insert(toRadio.end(), block, block + length);
  });
  test::RecordingLines lines;
  NumberingCodec codec;
  test::TestTerminal terminal(port, lines, {.voiceCodec = &codec});
  terminal.startUp({.txOutputDevice = 0, .voiceInputDevice = 1, .voiceOutputDevice = 1, .rxInputDevice = 0});
  TerminalState& state = terminal->state();
  ASSERT_TRUE(terminal->startRecording(dir / "recordings"));
  state.rxActive = 0;
  state.txActive = 1;
  terminal->startProcessing();
  ASSERT_TRUE(waitFor([&] { return codec.sent() >= 100; }, 20s)) << "the transmit cycle did not run";
  state.txActive = 0;
  state.rxActive = 1;
  receiving = true;
  // And until the input's ring has been read out.
  ASSERT_TRUE(waitFor([&] { return played >= signal.size() + 48 * kBlock; }, 20s)) << "the reception did not run";
  EXPECT_TRUE(terminal->stop());  // ends the recording too
  EXPECT_FALSE(terminal->recording());
  EXPECT_EQ(terminal->recordingDroppedBlocks(), 0);

  const auto txFiles = filesIn(dir / "recordings", "-tx.wav");
  const auto rxFiles = filesIn(dir / "recordings", "-rx.wav");
  ASSERT_EQ(txFiles.size(), 1u);
  ASSERT_EQ(rxFiles.size(), 1u);

  // The transmission: what went to the radio, every sample, and decoded
  // again, every frame the codec made from the first on, in order.
  std::vector<int16_t> samples;
  SF_INFO info{};
  ASSERT_TRUE(readWav(txFiles[0], samples, info));
  {
    std::lock_guard<std::mutex> g(sentLock);
    ASSERT_GE(toRadio.size(), samples.size());
    // Block by block, in order: the device may play silence of its own
    // between them (a reopened output starts with queued silence, and on a
    // loaded machine an underrun queues more).
    auto from = toRadio.begin();
    std::size_t found = 0;
    for (std::size_t b = 0; b + kBlock <= samples.size(); b += kBlock) {
      const auto block = samples.begin() + static_cast<std::ptrdiff_t>(b);
      const auto at = std::search(from, toRadio.end(), block, block + kBlock);
      if (at == toRadio.end()) break;
      from = at + kBlock;
      ++found;
    }
    EXPECT_EQ(found, samples.size() / kBlock) << "the recording is not what went to the radio";
  }
  const std::vector<Frame> frames = decode(samples);
  const uint32_t sent = codec.sent();
  const std::vector<int> numbers = frameNumbers(frames, sent);
  ASSERT_FALSE(numbers.empty()) << frames.size() << " frames decoded, none of them sent";
  // The receiver's first frames are decided while its timing and phase
  // reference settle (as on any file); from there on every frame must be
  // there, in order, to the last one sent but those the end of transmit
  // cuts: the 288-tap pulse at 2400/s holds 120 ms (3 frames) of symbols
  // still to come, and the frame being made.
  constexpr int kSettling = 6;
  const auto settled = std::find_if(numbers.begin(), numbers.end(), [](int n) { return n >= kSettling; });
  ASSERT_NE(settled, numbers.end());
  EXPECT_EQ(*settled, kSettling) << "frames missing after the receiver settled";
  std::vector<int> after(settled, numbers.end());
  std::vector<int> expected(after.size());
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = kSettling + static_cast<int>(i);
  EXPECT_EQ(after, expected) << "frames missing or out of order";
  EXPECT_GE(numbers.back() + 4, static_cast<int>(sent)) << "the last of " << sent << " frames decoded is " << numbers.back();

  // The reception: the radio input, every sample, and every frame heard.
  ASSERT_TRUE(readWav(rxFiles[0], samples, info));
  ASSERT_GE(samples.size(), signal.size());
  EXPECT_TRUE(std::equal(signal.begin(), signal.end(), samples.begin())) << "the recording is not what the radio gave";
  const std::vector<Frame> received = decode(samples);
  const ErrorCount errors = countFrameErrors(heard, received, kSettling);
  EXPECT_EQ(errors.frames, static_cast<long>(heard.size()) - kSettling);
  EXPECT_EQ(errors.frameErrors, 0);
}

}  // namespace
}  // namespace torva
