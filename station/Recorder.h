#pragma once
// Recordings of the radio audio: what the radio input delivered while
// receiving and what went to the transmitter while transmitting, 48000/s
// blocks of 1920 samples, one file per receive or transmit period.
//
// The processing thread hands each block over with record(), which never
// waits: the block is copied into a ring of kRingBlocks and a writer
// thread of the recorder's own writes it out. A full ring (a disk that
// does not keep up) drops the block and counts it. The writer refreshes the
// file's header about once a second, so a recording can be read, and
// decoded, while it is being made.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/SignalPlan.h"
#include "station/WavFile.h"

namespace torva {

enum class RadioDirection : uint8_t { Receive, Transmit };

// Where the writer thread puts the blocks. Each method returns false with
// one line in error when it fails.
class RecordingSink {
 public:
  virtual ~RecordingSink() = default;
  // A period starts; startedAt is the time of its first block.
  virtual bool begin(RadioDirection direction, std::chrono::system_clock::time_point startedAt,
                     std::string& error) = 0;
  virtual bool write(const int16_t* block, std::string& error) = 0;
  // About once a second while a period runs.
  virtual bool refresh(std::string& error) = 0;
  virtual bool end(std::string& error) = 0;
};

// Timestamped WAV files in one folder: torva-YYYYMMDD-HHMMSSZ-rx.wav (or
// -tx.wav), UTC, with -2, -3, ... when a name is taken.
class WavRecordingFiles : public RecordingSink {
 public:
  explicit WavRecordingFiles(std::string directory) : directory_(std::move(directory)) {}
  bool begin(RadioDirection direction, std::chrono::system_clock::time_point startedAt,
             std::string& error) override;
  bool write(const int16_t* block, std::string& error) override;
  bool refresh(std::string& error) override;
  bool end(std::string& error) override;

  static std::string fileName(RadioDirection direction, std::chrono::system_clock::time_point startedAt,
                              int copy = 1);

 private:
  std::string directory_;
  WavFile file_;
};

class Recorder {
 public:
  static constexpr int kRingBlocks = 64;  // 2.56 s of audio
  static constexpr auto kHeaderInterval = std::chrono::seconds(1);
  using Messages = std::function<void(const char* line)>;

  explicit Recorder(Messages messages = {});
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // GUI thread. start begins recording into sink (the next block starts a
  // new file); stop writes out what the ring holds, ends the file and
  // joins the writer. The sink is kept until the next start.
  void start(std::unique_ptr<RecordingSink> sink);
  // Into timestamped WAV files in directory (created if need be); false,
  // with a status line, when it cannot be created.
  bool start(const std::string& directory);
  void stop();
  bool active() const { return active_.load(std::memory_order_acquire); }

  // Processing thread. beginPeriod: the next block starts a new file (each
  // receive and transmit cycle calls it). record never waits.
  void beginPeriod() { newPeriod_ = true; }
  void record(RadioDirection direction, const int16_t* block);

  // Blocks dropped on a full ring since the recorder was made.
  long droppedBlocks() const { return dropped_.load(std::memory_order_relaxed); }

  // $XDG_DATA_HOME/torva/recordings.
  static std::string defaultDirectory();

 private:
  struct Slot {
    std::array<int16_t, kBlockLength> samples;
    RadioDirection direction;
    bool startsPeriod;
    std::chrono::system_clock::time_point at;
  };
  void writerLoop();
  void message(const std::string& line);

  Messages messages_;
  std::unique_ptr<RecordingSink> sink_;
  std::thread writer_;
  std::atomic<bool> active_{false};
  std::atomic<bool> stopping_{false};

  // Single producer (the processing thread), single consumer (the writer):
  // head_ is written only by record, tail_ only by the writer.
  std::unique_ptr<std::array<Slot, kRingBlocks>> ring_;
  std::atomic<uint32_t> head_{0};
  std::atomic<uint32_t> tail_{0};
  std::atomic<long> dropped_{0};
  bool newPeriod_ = true;                  // processing thread only
  RadioDirection lastDirection_ = RadioDirection::Receive;  // processing thread only
  std::atomic<uint32_t> generation_{0};    // counts starts, so the producer sees a fresh recording
  uint32_t seenGeneration_ = 0;            // processing thread only
};

}  // namespace torva
