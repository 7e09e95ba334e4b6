#include "audio/CatKeying.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

namespace torva {
namespace {

using Clock = std::chrono::steady_clock;

// How often an open rig is asked (its PTT while keyed, its dial while
// not), and how often a rig that cannot be opened is tried again; sooner
// while it may still be keyed.
constexpr auto kPollInterval = std::chrono::milliseconds(1000);
constexpr auto kRetryInterval = std::chrono::seconds(5);
constexpr auto kUnkeyRetryInterval = std::chrono::milliseconds(1000);

constexpr double kUnknownFrequency = std::numeric_limits<double>::quiet_NaN();

// What the rig was last told and took.
enum class Ptt { Unknown, Off, On };

Ptt pttOf(bool keyed) { return keyed ? Ptt::On : Ptt::Off; }

}  // namespace

struct CatKeying::Shared {
  explicit Shared(StatusLines lines) : status(lines ? std::move(lines) : printStatusLine) {}

  void report(const std::string& text) {
    std::lock_guard guard(reportLock);
    if (!orphaned) status(text.c_str());
  }
  // Worker: the guard hears of a possible key before it happens, of the
  // confirmed unkey after it.
  void setMayBeKeyed(bool keyed) {
    {
      std::lock_guard guard(lock);
      if (mayBeKeyed == keyed) return;
      mayBeKeyed = keyed;
    }
    progress.notify_all();
    if (keyedListener) keyedListener(keyed);
  }

  StatusLines status;
  std::function<void(bool)> keyedListener;  // set before the worker starts

  mutable std::mutex lock;
  std::condition_variable wake;              // the worker waits here
  mutable std::condition_variable progress;  // settle, waitUnkeyed and shutDown wait here
  // Guarded by lock.
  RigChoice choice;
  uint64_t choiceGeneration = 0;
  bool wantKeyed = false;
  uint64_t requests = 0;    // every request made
  uint64_t carriedOut = 0;  // the requests the worker has acted on
  bool exit = false;
  bool finished = false;
  bool mayBeKeyed = false;
  std::thread worker;

  // Held while a status line is given, so that once the owner has gone
  // (orphaned) no line reaches it.
  std::mutex reportLock;
  bool orphaned = false;  // guarded by reportLock

  std::atomic<double> dialHz{kUnknownFrequency};
  // Whether the worker has a rig open (so something to unkey at the end).
  std::atomic<bool> rigOpen{false};
  std::atomic<uint64_t> linkLosses{0};
};

namespace {

// The worker: owns the rig; every Hamlib call of a rig is made here.
class CatWorker {
 public:
  explicit CatWorker(CatKeying::Shared& shared) : s_(shared) {}
  void run();

 private:
  struct Work {
    RigChoice choice;
    uint64_t generation = 0;
    bool want = false;
    bool exiting = false;
    uint64_t requests = 0;
  };
  Work awaitWork(uint64_t seenRequests);
  void switchRig(const RigChoice& choice, uint64_t generation);
  void tryOpen();
  void closeRig();
  void driveTo(bool keyed);
  void confirmUnkey();
  void check(bool want);
  void fail(const std::string& what, int code);
  void lose(const std::string& what, int code);
  bool mayBeKeyed() const {
    std::lock_guard guard(s_.lock);
    return s_.mayBeKeyed;
  }
  Clock::duration retryInterval() const { return mayBeKeyed() ? Clock::duration(kUnkeyRetryInterval) : Clock::duration(kRetryInterval); }

  CatKeying::Shared& s_;
  HamlibRig rig_;
  RigChoice current_;
  uint64_t openedGeneration_ = 0;
  Ptt told_ = Ptt::Unknown;
  bool failureReported_ = false;  // one line per failure, until it answers
  bool lossReported_ = false;     // the link was lost while keyed, and not yet found again
  Clock::time_point nextRetry_{};  // for a chosen rig that is not open
  Clock::time_point nextPoll_{};
};

void CatWorker::fail(const std::string& what, int code) {
  if (failureReported_) return;
  failureReported_ = true;
  s_.report("CAT PTT: " + what + " " + describeRig(current_) + ": " + rigProblemText(code) +
            "; the transmitter is not keyed over CAT until it answers");
}

// Unkeyed before it goes, whatever we believe its state to be; an answer
// to that is the rig's confirmation.
void CatWorker::closeRig() {
  if (!rig_.isOpen()) return;
  if (rig_.setPtt(false) == 0) s_.setMayBeKeyed(false);
  rig_.close();
  s_.rigOpen.store(false);
  told_ = Ptt::Unknown;
  s_.dialHz.store(kUnknownFrequency);
}

void CatWorker::lose(const std::string& what, int code) {
  if (mayBeKeyed()) {
    if (!lossReported_) {
      lossReported_ = true;
      failureReported_ = true;
      s_.linkLosses.fetch_add(1);
      s_.report(kCatLinkLostText);
    }
  } else {
    fail(what, code);
  }
  closeRig();
  nextRetry_ = Clock::now() + retryInterval();
}

void CatWorker::tryOpen() {
  const int opened = rig_.open(current_);
  if (opened != 0) {
    if (opened == HamlibRig::kUnknownModel) {
      if (!failureReported_) {
        s_.report("CAT PTT: Hamlib has no rig model " + std::to_string(current_.model) +
                  "; the transmitter is not keyed over CAT");
      }
      failureReported_ = true;
    } else {
      fail("cannot open", opened);
    }
    nextRetry_ = Clock::now() + retryInterval();
    return;
  }
  s_.rigOpen.store(true);
  if (failureReported_ && !lossReported_) s_.report("CAT PTT: " + describeRig(current_) + " answers again");
  failureReported_ = false;
  // Whatever it was left in: the next step sets what is wanted now.
  told_ = Ptt::Unknown;
  nextPoll_ = Clock::now() + kPollInterval;
}

void CatWorker::confirmUnkey() {
  bool keyed = true;
  const int result = rig_.readPtt(keyed);
  if (result == 0 && keyed) return;  // sent again at the next poll
  if (result != 0 && !rigCannotDo(result)) {
    if (!rigLinkStillUp(result)) lose("lost while unkeying", result);
    return;
  }
  // Read back as unkeyed, or the rig cannot tell and has taken the command.
  if (lossReported_) s_.report("CAT PTT: " + describeRig(current_) + " answers again; the transmitter is unkeyed");
  lossReported_ = false;
  s_.setMayBeKeyed(false);
}

void CatWorker::driveTo(bool keyed) {
  if (keyed) s_.setMayBeKeyed(true);
  const int result = rig_.setPtt(keyed);
  if (result == 0) {
    told_ = pttOf(keyed);
    if (!keyed) {
      confirmUnkey();
    } else if (lossReported_) {
      s_.report("CAT PTT: " + describeRig(current_) + " answers again; keyed again for the transmission");
      lossReported_ = false;
    }
  } else if (rigLinkStillUp(result)) {
    if (keyed) rig_.setPtt(false);  // never left half keyed
    fail(keyed ? "cannot key" : "cannot unkey", result);
    // Not retried for every block: the rig has said no. An unkey is sent
    // again at each poll while it is not confirmed.
    told_ = pttOf(keyed);
  } else {
    lose(keyed ? "lost while keying" : "lost while unkeying", result);
  }
}

void CatWorker::check(bool want) {
  nextPoll_ = Clock::now() + kPollInterval;
  if (told_ == Ptt::On) {
    bool keyed = false;
    int result = rig_.readPtt(keyed);
    if (rigCannotDo(result)) {
      double hz = 0.0;
      result = rig_.readDial(hz);
    }
    if (result != 0 && !rigLinkStillUp(result)) lose("lost", result);
    return;
  }
  if (mayBeKeyed() && !want) {
    driveTo(false);
    return;
  }
  double hz = 0.0;
  const int result = rig_.readDial(hz);
  if (result == 0 && hz > 0) {
    s_.dialHz.store(hz);
  } else if (result != 0 && !rigLinkStillUp(result)) {
    lose("lost", result);
  } else {
    s_.dialHz.store(kUnknownFrequency);
  }
}

CatWorker::Work CatWorker::awaitWork(uint64_t seenRequests) {
  std::unique_lock guard(s_.lock);
  const auto due = [&] {
    return s_.exit || s_.requests != seenRequests || s_.choiceGeneration != openedGeneration_ ||
           (rig_.isOpen() && pttOf(s_.wantKeyed) != told_);
  };
  if (!due()) {
    if (rig_.isOpen()) {
      s_.wake.wait_until(guard, nextPoll_, due);
    } else if (s_.choice.model != 0) {
      s_.wake.wait_until(guard, nextRetry_, due);
    } else {
      s_.wake.wait(guard, due);
    }
  }
  return {s_.choice, s_.choiceGeneration, s_.wantKeyed, s_.exit, s_.requests};
}

void CatWorker::switchRig(const RigChoice& choice, uint64_t generation) {
  closeRig();
  if (mayBeKeyed()) {
    // Out of reach from now on: say so rather than forget it.
    s_.report("CAT PTT: " + describeRig(current_) + " could not be unkeyed and may still be keyed");
    s_.setMayBeKeyed(false);
  }
  openedGeneration_ = generation;
  current_ = choice;
  failureReported_ = false;
  lossReported_ = false;
  nextRetry_ = Clock::now();
}

void CatWorker::run() {
  // A network rig whose socket closes would otherwise kill the process
  // with SIGPIPE on the next command; blocked, the write just fails.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  uint64_t seenRequests = 0;
  for (;;) {
    const Work work = awaitWork(seenRequests);
    const bool newRequest = work.requests != seenRequests;
    seenRequests = work.requests;
    if (work.exiting || work.generation != openedGeneration_) switchRig(work.choice, work.generation);
    if (work.exiting) break;

    // A key request tries a rig that did not answer before at once; an
    // unkey request has nothing to unkey unless the rig may still be keyed.
    if (!rig_.isOpen() && current_.model != 0 && ((work.want && newRequest) || Clock::now() >= nextRetry_)) {
      tryOpen();
    }
    if (rig_.isOpen() && pttOf(work.want) != told_) driveTo(work.want);
    if (rig_.isOpen() && Clock::now() >= nextPoll_) check(work.want);
    {
      std::lock_guard guard(s_.lock);
      s_.carriedOut = work.requests;
    }
    s_.progress.notify_all();
  }
  {
    std::lock_guard guard(s_.lock);
    s_.carriedOut = seenRequests;
    s_.finished = true;
  }
  s_.progress.notify_all();
}

}  // namespace

CatKeying::CatKeying(StatusLines status) : shared_(std::make_shared<Shared>(std::move(status))) {}

CatKeying::~CatKeying() { shutDown(); }

void CatKeying::setKeyedListener(std::function<void(bool mayBeKeyed)> listener) {
  std::lock_guard guard(shared_->lock);
  if (!shared_->worker.joinable()) shared_->keyedListener = std::move(listener);
}

void CatKeying::shutDown() {
  Shared& s = *shared_;
  std::unique_lock guard(s.lock);
  s.exit = true;  // and no rig is opened from now on
  if (!s.worker.joinable()) return;
  ++s.requests;
  s.wake.notify_all();
  // A rig that is not open has nothing to unkey: a worker still trying to
  // open one (a rig that is off) is not waited for.
  const auto wait = s.rigOpen.load() ? kCloseWait : kOpeningWait;
  const bool done = s.progress.wait_for(guard, wait, [&s] { return s.finished; });
  guard.unlock();
  if (done) {
    s.worker.join();
    return;
  }
  // A rig that holds the worker in a command: it finishes by itself, with
  // the shared part it keeps alive, and says nothing more.
  {
    std::lock_guard report(s.reportLock);
    s.orphaned = true;
  }
  s.worker.detach();
}

void CatKeying::openRig(const RigChoice& choice) {
  Shared& s = *shared_;
  std::lock_guard guard(s.lock);
  if (s.exit) return;
  if (choice.model == 0 && !s.worker.joinable()) {
    s.choice = choice;
    return;
  }
  s.choice = choice;
  ++s.choiceGeneration;
  // As with a reopened serial port: unkeyed until the next transmission.
  s.wantKeyed = false;
  ++s.requests;
  if (!s.worker.joinable()) {
    s.worker = std::thread([shared = shared_] { CatWorker(*shared).run(); });
  }
  s.wake.notify_all();
}

bool CatKeying::rigChosen() const {
  std::lock_guard guard(shared_->lock);
  return shared_->choice.model != 0;
}

void CatKeying::key() {
  Shared& s = *shared_;
  {
    std::lock_guard guard(s.lock);
    if (s.choice.model == 0) return;
    s.wantKeyed = true;
    ++s.requests;
  }
  s.wake.notify_all();
}

void CatKeying::unkey() {
  Shared& s = *shared_;
  {
    std::lock_guard guard(s.lock);
    if (s.choice.model == 0) return;
    s.wantKeyed = false;
    ++s.requests;
  }
  s.wake.notify_all();
}

bool CatKeying::mayBeKeyed() const {
  std::lock_guard guard(shared_->lock);
  return shared_->mayBeKeyed || shared_->wantKeyed;
}

bool CatKeying::waitUnkeyed(std::chrono::milliseconds limit) const {
  Shared& s = *shared_;
  std::unique_lock guard(s.lock);
  s.progress.wait_for(guard, limit, [&s] { return !s.mayBeKeyed || s.finished; });
  return !s.mayBeKeyed;
}

uint64_t CatKeying::linkLossesWhileKeyed() const { return shared_->linkLosses.load(); }

std::optional<double> CatKeying::dialFrequencyHz() const {
  const double hz = shared_->dialHz.load();
  if (std::isnan(hz)) return std::nullopt;
  return hz;
}

bool CatKeying::settle(std::chrono::milliseconds limit) const {
  Shared& s = *shared_;
  std::unique_lock guard(s.lock);
  const uint64_t target = s.requests;
  return s.progress.wait_for(guard, limit, [&] { return s.carriedOut >= target || s.finished; });
}

}  // namespace torva
