#include "station/HeardLogWriter.h"

#include <cstdio>
#include <iterator>
#include <vector>

namespace torva {

namespace {

std::string records(std::size_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

}  // namespace

HeardLogWriter::HeardLogWriter(std::string path, HeardLog::Messages messages, HeardLog::Cancelled cancelled)
    : messages_(std::move(messages)),
      cancelled_(std::move(cancelled)),
      log_(std::move(path), messages_, [this] { return this->cancelled(); }),
      writer_([this] { run(); }) {}

HeardLogWriter::~HeardLogWriter() { finish(kFinishWait); }

void HeardLogWriter::add(HeardEntry entry) {
  {
    std::lock_guard<std::mutex> g(lock_);
    waiting_.push_back(std::move(entry));
    if (waiting_.size() > kMaxWaiting) {
      waiting_.pop_front();
      ++dropped_;
    }
  }
  wake_.notify_one();
}

bool HeardLogWriter::finish(std::chrono::milliseconds wait) {
  if (writer_.joinable()) {
    {
      std::lock_guard<std::mutex> g(lock_);
      closing_ = true;
      deadline_ = (Clock::now() + wait).time_since_epoch().count();
    }
    wake_.notify_one();
    writer_.join();
  }
  std::lock_guard<std::mutex> g(lock_);
  return waiting_.empty();
}

std::size_t HeardLogWriter::waiting() const {
  std::lock_guard<std::mutex> g(lock_);
  return waiting_.size() + inFlight_;
}

bool HeardLogWriter::cancelled() const {
  return (cancelled_ && cancelled_()) || Clock::now().time_since_epoch().count() >= deadline_.load();
}

void HeardLogWriter::say(std::unique_lock<std::mutex>& lock, const std::string& line) {
  // Not under the lock: the receiver of the line may take locks of its own.
  lock.unlock();
  if (messages_) {
    messages_(line.c_str());
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  lock.lock();
}

HeardLog::Result HeardLogWriter::writeWaiting(std::unique_lock<std::mutex>& lock) {
  std::vector<HeardEntry> batch(std::make_move_iterator(waiting_.begin()), std::make_move_iterator(waiting_.end()));
  waiting_.clear();
  inFlight_ = batch.size();
  lock.unlock();
  const HeardLog::Result result = log_.append(batch);
  lock.lock();
  inFlight_ = 0;
  if (result != HeardLog::Result::Written) {
    // Back in front of what came meanwhile; the oldest go first.
    waiting_.insert(waiting_.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    if (waiting_.size() > kMaxWaiting) {
      const std::size_t excess = waiting_.size() - kMaxWaiting;
      waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(excess));
      dropped_ += excess;
    }
  }
  return result;
}

void HeardLogWriter::run() {
  std::unique_lock<std::mutex> lock(lock_);
  Clock::time_point retryAt{};
  bool held = false;        // a try has failed since records were last written
  bool lockedSaid = false;  // the line about the lock was given for this run
  bool dropsSaid = false;   // the line about dropped records was given for this run
  for (;;) {
    if (dropped_ > 0 && !dropsSaid) {
      dropsSaid = true;
      say(lock, "Heard log: " + records(kMaxWaiting) + " already wait for " + path() + "; the oldest are dropped");
    }
    if (waiting_.empty()) {
      if (closing_) return;
      wake_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
      continue;
    }
    if (!closing_ && Clock::now() < retryAt) {
      wake_.wait_until(lock, retryAt, [this] { return closing_; });
      continue;
    }
    const HeardLog::Result result = writeWaiting(lock);
    if (result == HeardLog::Result::Written) {
      const std::size_t dropped = dropped_;
      dropped_ = 0;
      if (held) {
        say(lock, "Heard log: " + path() + " is written again" +
                      (dropped > 0 ? "; " + records(dropped) + " could not wait and were dropped" : std::string()));
      }
      held = lockedSaid = dropsSaid = false;
      continue;
    }
    held = true;
    // While finishing, a file that cannot be written is given up at once;
    // a lock is tried for until the time is up.
    if (closing_ && (result == HeardLog::Result::Failed || cancelled())) {
      say(lock, "Heard log: " + records(waiting_.size()) + " not written to " + path() + ": " + log_.failure());
      return;
    }
    if (result == HeardLog::Result::Locked && !lockedSaid) {
      lockedSaid = true;
      say(lock, "Heard log: " + path() + " is locked by another program; the records wait until it is free");
    }
    retryAt = Clock::now() + (closing_ ? std::chrono::milliseconds(HeardLog::kLockStep) : kRetryInterval);
  }
}

}  // namespace torva
