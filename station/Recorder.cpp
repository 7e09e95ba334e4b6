/*
 * Carries audio blocks from record through a ring to a writer thread, which hands them to a
 * RecordingSink such as the WAV files here. record fills a slot and then advances head_;
 * writerLoop empties it and then advances tail_, so their difference is the number of blocks
 * waiting. A period's start travels inside its slot, which keeps file changes in step with the
 * audio. start and stop own the thread, and stop returns only after the ring has been drained and
 * the file ended.
 */
#include "station/Recorder.h"

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "station/HeardLog.h"

namespace torva {

bool WavRecordingFiles::begin(RadioDirection direction, std::chrono::system_clock::time_point startedAt,
                              std::string& error) {
  // Only a taken name moves on to the next number; a file that cannot be created ends the search.
  // The first name has no number, so a second file of the same second and direction ends in
  // -2.wav.
  for (int copy = 1; copy < 100; ++copy) {
    const std::string path = directory_ + "/" + fileName(direction, startedAt, copy);
    std::error_code ignored;
    if (std::filesystem::exists(path, ignored)) continue;
    std::string reason;
    if (file_.create(path, reason)) return true;
    error = "cannot write " + path + ": " + reason;
    return false;
  }
  error = "cannot write a new file in " + directory_ + ": 99 files of that second exist";
  return false;
}

bool WavRecordingFiles::write(const int16_t* block, std::string& error) {
  std::string reason;
  if (file_.write(block, kBlockLength, reason)) return true;
  error = "cannot write " + file_.path() + ": " + reason;
  return false;
}

bool WavRecordingFiles::refresh(std::string& error) {
  std::string reason;
  if (file_.updateHeader(reason)) return true;
  error = "cannot write " + file_.path() + ": " + reason;
  return false;
}

bool WavRecordingFiles::end(std::string& error) {
  // Having no file open counts as success.
  if (!file_.isOpen()) return true;
  std::string reason;
  if (file_.finish(reason)) return true;
  error = "cannot write " + file_.path() + ": " + reason;
  return false;
}

std::string WavRecordingFiles::fileName(RadioDirection direction, std::chrono::system_clock::time_point startedAt,
                                        int copy) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(startedAt);
  std::tm t{};
  gmtime_r(&seconds, &t);
  char name[128];
  std::snprintf(name, sizeof name, "torva-%04d%02d%02d-%02d%02d%02dZ-%s", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, direction == RadioDirection::Receive ? "rx" : "tx");
  std::string text = name;
  if (copy > 1) text += "-" + std::to_string(copy);
  return text + ".wav";
}

// The ring is allocated once, here, so record never allocates; its samples alone take 64 x 1920 x
// 2 = 245760 bytes.
Recorder::Recorder(Messages messages)
    : messages_(std::move(messages)), ring_(std::make_unique<std::array<Slot, kRingBlocks>>()) {}

// Destroying a std::thread that is still joinable would end the program.
Recorder::~Recorder() { stop(); }

std::string Recorder::defaultDirectory() { return stationDataDirectory() + "/recordings"; }

void Recorder::message(const std::string& line) {
  if (messages_) {
    messages_(line.c_str());
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

bool Recorder::start(const std::string& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error || !std::filesystem::is_directory(directory)) {
    message("Recording: cannot create " + directory + ": " + (error ? error.message() : "not a folder"));
    return false;
  }
  start(std::make_unique<WavRecordingFiles>(directory));
  return true;
}

void Recorder::start(std::unique_ptr<RecordingSink> sink) {
  // The old writer must be joined before sink_ is replaced, since it uses the sink until its last
  // pass.
  stop();
  sink_ = std::move(sink);
  // Anything a producer slipped in after the last stop's final drain.
  tail_.store(head_.load(std::memory_order_acquire), std::memory_order_release);
  stopping_ = false;
  // Makes record mark its next block as a period start. newPeriod_ belongs to the processing
  // thread, so it is not set from here.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  writer_ = std::thread([this] { writerLoop(); });
  // Set last, so that a producer that sees true also sees the emptied ring and the new generation.
  active_.store(true, std::memory_order_release);
}

void Recorder::stop() {
  // Without a running writer there is nothing to do, so repeated calls are harmless.
  if (!writer_.joinable()) return;
  active_.store(false, std::memory_order_release);
  stopping_ = true;
  writer_.join();
  // The sink stays until the next start: what it holds can still be asked.
}

void Recorder::record(RadioDirection direction, const int16_t* block) {
  if (!active()) return;
  const uint32_t generation = generation_.load(std::memory_order_acquire);
  if (generation != seenGeneration_) {
    seenGeneration_ = generation;
    newPeriod_ = true;
  }
  if (direction != lastDirection_) newPeriod_ = true;
  lastDirection_ = direction;
  const uint32_t head = head_.load(std::memory_order_relaxed);
  // Unsigned subtraction stays right when the counters wrap: head 2 and tail 4294967290 give 8
  // waiting blocks. The slot index stays continuous too, as 64 divides 2^32.
  if (head - tail_.load(std::memory_order_acquire) >= static_cast<uint32_t>(kRingBlocks)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;  // the period's start, if this was it, goes with the next block that fits
  }
  Slot& slot = (*ring_)[head % kRingBlocks];
  std::copy(block, block + kBlockLength, slot.samples.begin());
  slot.direction = direction;
  slot.startsPeriod = newPeriod_;
  slot.at = std::chrono::system_clock::now();
  newPeriod_ = false;
  // The release store publishes the filled slot; moved earlier, the writer could read samples
  // still being copied.
  head_.store(head + 1, std::memory_order_release);
}

void Recorder::writerLoop() {
  bool open = false;       // a period's file is being written
  bool failing = false;    // the current period could not be written; one line said so
  long droppedReported = dropped_.load(std::memory_order_relaxed);
  auto lastRefresh = std::chrono::steady_clock::now();
  std::string error;
  // Ends the open file, if there is one, and reports blocks dropped since the last report, so a
  // slow disk gives at most one such line per period.
  auto endPeriod = [&] {
    if (open && !sink_->end(error)) message("Recording: " + error);
    open = false;
    const long dropped = dropped_.load(std::memory_order_relaxed);
    if (dropped != droppedReported) {
      message("Recording: " + std::to_string(dropped - droppedReported) +
              " blocks of 40 ms were dropped: the disk did not keep up");
      droppedReported = dropped;
    }
  };
  for (;;) {
    // Read before head_: once the stop is seen, this pass still takes every block published before
    // it. Read after, such a block could be left behind.
    const bool last = stopping_.load(std::memory_order_acquire);
    uint32_t tail = tail_.load(std::memory_order_relaxed);
    const uint32_t head = head_.load(std::memory_order_acquire);
    for (; tail != head; ++tail) {
      const Slot& slot = (*ring_)[tail % kRingBlocks];
      // A block without the mark also opens a file when none is open. After a failure it does not,
      // so the rest of that period is taken from the ring unwritten until the next marked block.
      if (slot.startsPeriod || (!open && !failing)) {
        endPeriod();
        failing = false;
        if (sink_->begin(slot.direction, slot.at, error)) {
          open = true;
          lastRefresh = std::chrono::steady_clock::now();
        } else {
          message("Recording: " + error);
          failing = true;
        }
      }
      if (open && !sink_->write(slot.samples.data(), error)) {
        message("Recording: " + error);
        // The write error has been reported already, so the result of ending the file is not.
        sink_->end(error);
        open = false;
        failing = true;
      }
      // Advanced only once the slot is done with, because record may overwrite it from then on.
      tail_.store(tail + 1, std::memory_order_release);
    }
    if (open && std::chrono::steady_clock::now() - lastRefresh >= kHeaderInterval) {
      if (!sink_->refresh(error)) message("Recording: " + error);
      // Moved on after a failure as well, so a lasting error gives about one line a second.
      lastRefresh = std::chrono::steady_clock::now();
    }
    if (last) break;
    // The ring holds 2.56 s of audio, so a 10 ms pause lets at most a block or so gather.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  endPeriod();
}

}  // namespace torva
