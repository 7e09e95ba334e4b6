#include "audio/CatKeying.h"

#include <hamlib/rig.h>
#include <pthread.h>
#include <signal.h>

#include <clocale>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

namespace torva {
namespace {

using Clock = std::chrono::steady_clock;

// Longest a single rig command may keep the worker [ms]. Hamlib's own
// defaults reach seconds (a silent rigctld holds an open for 20 s); a rig
// that answers at all does so in well under this, and a stop or exit must
// get its unkey through without a long wait.
constexpr int kCommandTimeoutMs = 400;
constexpr int kCommandRetries = 0;
// How often the dial frequency is read while receiving, and how often a rig
// that cannot be opened is tried again.
constexpr auto kPollInterval = std::chrono::milliseconds(1000);
constexpr auto kRetryInterval = std::chrono::seconds(5);

// Hamlib's backend list and debug level are process-wide; these calls are
// made under this lock so that two users (a dialog listing models, a worker
// opening a rig) never meet inside them. Never destroyed: a worker left to
// finish a command on its own may still take it while the program exits.
std::mutex& hamlibGlobalLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// Callers hold hamlibGlobalLock. Hamlib's chatter would land on standard
// error mid-session; our status lines say what matters.
//
// rig_open keeps the name setlocale gives for LC_NUMERIC, switches to "C"
// and restores that name afterwards; but the switch frees the name when the
// locale was another (a desktop's "C.UTF-8" or "de_DE"), so the restore
// reads freed memory (AddressSanitizer shows it). With "C" in place already
// both of its calls change nothing. "C" is what our files and lines want
// anyway: a decimal point in every number.
void prepareHamlib() {
  static bool done = false;
  if (done) return;
  rig_set_debug(RIG_DEBUG_NONE);
  const char* numeric = std::setlocale(LC_NUMERIC, nullptr);
  if (numeric == nullptr || std::string(numeric) != "C") std::setlocale(LC_NUMERIC, "C");
  done = true;
}

std::string problemText(int code) {
  switch (-std::abs(code)) {
    case -RIG_ETIMEOUT:
      return "no answer from the rig";
    case -RIG_EIO:
      return "cannot reach the rig";
    case -RIG_ECONF:
    case -RIG_EINVAL:
      return "Hamlib does not accept these settings";
    case -RIG_ENAVAIL:
    case -RIG_ENIMPL:
      return "this rig model cannot do it over CAT";
    case -RIG_EPROTO:
      return "the rig's answer makes no sense to Hamlib";
    case -RIG_ERJCTED:
      return "the rig refused the command";
    case -RIG_EPOWER:
      return "the rig is switched off";
    default:
      return "Hamlib error " + std::to_string(std::abs(code));
  }
}

// A command that failed this way says nothing about the link: the rig is
// there and answers.
bool linkStillUp(int code) {
  const int error = std::abs(code);
  return error == RIG_ENAVAIL || error == RIG_ENIMPL || error == RIG_ERJCTED || error == RIG_EINVAL ||
         error == RIG_ETRUNC || error == RIG_ENTARGET || error == RIG_EVFO || error == RIG_EDOM;
}

std::string describeRig(const RigChoice& choice) {
  const std::string where = choice.port.empty() ? std::string("its default port") : choice.port;
  return "the rig (Hamlib model " + std::to_string(choice.model) + ") at " + where;
}

constexpr double kUnknownFrequency = std::numeric_limits<double>::quiet_NaN();

}  // namespace

std::vector<RigModel> rigModels() {
  std::vector<RigModel> models;
  {
    std::lock_guard lock(hamlibGlobalLock());
    prepareHamlib();
    rig_load_all_backends();
    rig_list_foreach(
        [](const rig_caps* caps, rig_ptr_t data) -> int {
          auto& list = *static_cast<std::vector<RigModel>*>(data);
          list.push_back({static_cast<int>(caps->rig_model),
                          std::string(caps->mfg_name != nullptr ? caps->mfg_name : "") + " " +
                              (caps->model_name != nullptr ? caps->model_name : "")});
          return 1;  // go on
        },
        &models);
  }
  std::sort(models.begin(), models.end(), [](const RigModel& a, const RigModel& b) { return a.model < b.model; });
  return models;
}

struct CatKeying::Shared {
  explicit Shared(StatusLines lines) : status(lines ? std::move(lines) : printStatusLine) {}

  void run();
  void report(const std::string& text);

  StatusLines status;

  mutable std::mutex lock;
  std::condition_variable wake;              // the worker waits here
  mutable std::condition_variable progress;  // settle and the destructor wait here
  // Guarded by lock.
  RigChoice choice;
  uint64_t choiceGeneration = 0;
  bool wantKeyed = false;
  uint64_t requests = 0;  // every request made
  uint64_t carriedOut = 0;  // the requests the worker has acted on
  bool exit = false;
  bool finished = false;
  std::thread worker;

  // Held while a status line is given, so that once the owner has gone
  // (orphaned) no line reaches it.
  std::mutex reportLock;
  bool orphaned = false;  // guarded by reportLock

  std::atomic<double> dialHz{kUnknownFrequency};
  // Whether the worker has a rig open (so something to unkey at the end).
  std::atomic<bool> rigOpen{false};
};

void CatKeying::Shared::report(const std::string& text) {
  std::lock_guard guard(reportLock);
  if (!orphaned) status(text.c_str());
}

// The worker: owns the Hamlib handle; every Hamlib call of a rig is made here.
void CatKeying::Shared::run() {
  // A network rig whose socket closes would otherwise kill the process
  // with SIGPIPE on the next command; blocked, the write just fails.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  RIG* rig = nullptr;
  RigChoice current;
  uint64_t openedGeneration = 0;
  bool keyed = false;             // what the rig was last told
  bool failureReported = false;   // one line per failure, until it answers
  Clock::time_point nextRetry{};  // for a chosen rig that is not open
  Clock::time_point nextPoll{};

  auto fail = [&](const std::string& what, int code) {
    if (failureReported) return;
    failureReported = true;
    report("CAT PTT: " + what + " " + describeRig(current) + ": " + problemText(code) +
           "; the transmitter is not keyed over CAT until it answers");
  };
  auto close = [&] {
    if (rig == nullptr) return;
    // Unkeyed before it goes, whatever we believe its state to be.
    rig_set_ptt(rig, RIG_VFO_CURR, RIG_PTT_OFF);
    rig_close(rig);
    {
      std::lock_guard registry(hamlibGlobalLock());
      rig_cleanup(rig);
    }
    rig = nullptr;
    rigOpen.store(false);
    keyed = false;
    dialHz.store(kUnknownFrequency);
  };
  auto lose = [&](const std::string& what, int code) {
    fail(what, code);
    close();
    nextRetry = Clock::now() + kRetryInterval;
  };
  auto open = [&] {
    {
      std::lock_guard registry(hamlibGlobalLock());
      prepareHamlib();
      rig = rig_init(static_cast<rig_model_t>(current.model));
    }
    if (rig == nullptr) {
      if (!failureReported) report("CAT PTT: Hamlib has no rig model " + std::to_string(current.model) +
                                   "; the transmitter is not keyed over CAT");
      failureReported = true;
      nextRetry = Clock::now() + kRetryInterval;
      return;
    }
    auto setConf = [this, rig = rig](const char* name, const std::string& value) {
      const token_t token = rig_token_lookup(rig, name);
      return token == RIG_CONF_END || rig_set_conf(rig, token, value.c_str()) == RIG_OK;
    };
    // Every poll asks the rig itself: a cached dial would hide a rig that
    // has gone.
    rig_set_cache_timeout_ms(rig, HAMLIB_CACHE_ALL, 0);
    bool accepted = true;
    if (!current.port.empty()) accepted = setConf("rig_pathname", current.port) && accepted;
    if (current.speed > 0) accepted = setConf("serial_speed", std::to_string(current.speed)) && accepted;
    if (rig->state.rigport.timeout > kCommandTimeoutMs) setConf("timeout", std::to_string(kCommandTimeoutMs));
    if (rig->state.rigport.retry > kCommandRetries) setConf("retry", std::to_string(kCommandRetries));
    const int opened = accepted ? rig_open(rig) : -RIG_ECONF;
    if (opened != RIG_OK) {
      {
        std::lock_guard registry(hamlibGlobalLock());
        rig_cleanup(rig);
      }
      rig = nullptr;
      fail("cannot open", opened);
      nextRetry = Clock::now() + kRetryInterval;
      return;
    }
    rigOpen.store(true);
    if (failureReported) report("CAT PTT: " + describeRig(current) + " answers again");
    failureReported = false;
    keyed = false;
    nextPoll = Clock::now();
  };

  uint64_t seenRequests = 0;
  for (;;) {
    RigChoice wanted;
    uint64_t generation = 0;
    bool want = false;
    bool exiting = false;
    uint64_t requestsNow = 0;
    {
      std::unique_lock guard(lock);
      const auto due = [&] {
        return exit || requests != seenRequests || choiceGeneration != openedGeneration ||
               (rig != nullptr && wantKeyed != keyed);
      };
      const bool chosen = choice.model != 0;
      if (!due()) {
        if (rig != nullptr) {
          wake.wait_until(guard, nextPoll, due);
        } else if (chosen) {
          wake.wait_until(guard, nextRetry, due);
        } else {
          wake.wait(guard, due);
        }
      }
      wanted = choice;
      generation = choiceGeneration;
      want = wantKeyed;
      exiting = exit;
      requestsNow = requests;
    }
    const bool newRequest = requestsNow != seenRequests;
    seenRequests = requestsNow;

    if (exiting || generation != openedGeneration) {
      close();
      openedGeneration = generation;
      current = wanted;
      failureReported = false;
      nextRetry = Clock::now();
    }
    if (exiting) break;

    // A key request tries a rig that did not answer before at once; an
    // unkey request has nothing to unkey.
    if (rig == nullptr && current.model != 0 && ((want && newRequest) || Clock::now() >= nextRetry)) open();
    if (rig != nullptr && want != keyed) {
      const int result = rig_set_ptt(rig, RIG_VFO_CURR, want ? RIG_PTT_ON : RIG_PTT_OFF);
      if (result == RIG_OK) {
        keyed = want;
      } else if (linkStillUp(result)) {
        if (want) rig_set_ptt(rig, RIG_VFO_CURR, RIG_PTT_OFF);  // never left half keyed
        fail(want ? "cannot key" : "cannot unkey", result);
        keyed = want;  // not retried for every block: the rig has said no
      } else {
        lose(want ? "lost while keying" : "lost while unkeying", result);
      }
    }
    // The dial is read only while receiving: a poll in a transmission would
    // only delay its unkey.
    if (rig != nullptr && !keyed && Clock::now() >= nextPoll) {
      freq_t frequency = 0;
      const int result = rig_get_freq(rig, RIG_VFO_CURR, &frequency);
      if (result == RIG_OK && frequency > 0) {
        dialHz.store(static_cast<double>(frequency));
      } else if (result != RIG_OK && !linkStillUp(result)) {
        lose("lost", result);
      } else {
        dialHz.store(kUnknownFrequency);
      }
      nextPoll = Clock::now() + kPollInterval;
    }
    {
      std::lock_guard guard(lock);
      carriedOut = requestsNow;
    }
    progress.notify_all();
  }
  {
    std::lock_guard guard(lock);
    carriedOut = seenRequests;
    finished = true;
  }
  progress.notify_all();
}

CatKeying::CatKeying(StatusLines status) : shared_(std::make_shared<Shared>(std::move(status))) {}

CatKeying::~CatKeying() { shutDown(); }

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
    s.worker = std::thread([shared = shared_] { shared->run(); });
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
