#pragma once
// The heard log written off the caller's thread, so that neither the
// desktop's timer nor a live receiver's block loop ever waits on the
// file. add() queues a record and returns at once; a writer thread of the
// log's own appends what waits, in order and whole (see HeardLog).
//
// Nothing heard is lost to a log that is busy or cannot be written for a
// while: the records wait, and the writer tries again every
// kRetryInterval. At most kMaxWaiting of them wait; beyond that the oldest
// go, with one status line per run of such losses. Status lines (the
// HeardLog's and the writer's: locked, written again, dropped, given up)
// come from the writer thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "station/HeardLog.h"

namespace torva {

class HeardLogWriter {
 public:
  static constexpr std::size_t kMaxWaiting = 500;  // records, some hours of a busy band
  static constexpr std::chrono::milliseconds kRetryInterval{1000};
  // What the destructor gives the records still waiting.
  static constexpr std::chrono::milliseconds kFinishWait{3000};

  // As HeardLog's; cancelled ends a wait for the lock at once (it is asked
  // on the writer thread).
  explicit HeardLogWriter(std::string path, HeardLog::Messages messages = {}, HeardLog::Cancelled cancelled = {});
  ~HeardLogWriter();
  HeardLogWriter(const HeardLogWriter&) = delete;
  HeardLogWriter& operator=(const HeardLogWriter&) = delete;

  // Never waits for the file. Not after finish.
  void add(HeardEntry entry);
  // Writes what waits within about wait (less if cancelled), then ends the
  // writer; false, after a status line saying how many records are left
  // unwritten and why, when some are.
  bool finish(std::chrono::milliseconds wait);

  // Records added and not yet in the file.
  std::size_t waiting() const;
  const std::string& path() const { return log_.path(); }

 private:
  using Clock = std::chrono::steady_clock;
  void run();
  // One try at the records waiting; the lock is held on entry and exit.
  HeardLog::Result writeWaiting(std::unique_lock<std::mutex>& lock);
  void say(std::unique_lock<std::mutex>& lock, const std::string& line);
  bool cancelled() const;

  HeardLog::Messages messages_;
  HeardLog::Cancelled cancelled_;
  HeardLog log_;  // the writer thread's only

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<HeardEntry> waiting_;  // guarded by lock_, oldest first
  std::size_t inFlight_ = 0;        // guarded: taken out of waiting_ by a try under way
  std::size_t dropped_ = 0;         // guarded: records dropped since the log was last written
  bool closing_ = false;            // guarded: finish has begun
  // When finish's time is up [steady clock ticks]; read by the lock wait.
  std::atomic<Clock::rep> deadline_{Clock::time_point::max().time_since_epoch().count()};
  std::thread writer_;
};

}  // namespace torva
