#include "audio/HamlibRig.h"

#include <hamlib/rig.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <mutex>

namespace torva {
namespace {

constexpr int kCommandRetries = 0;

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

bool setConf(RIG* rig, const char* name, const std::string& value) {
  const token_t token = rig_token_lookup(rig, name);
  return token == RIG_CONF_END || rig_set_conf(rig, token, value.c_str()) == RIG_OK;
}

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

int HamlibRig::open(const RigChoice& choice) {
  close();
  {
    std::lock_guard registry(hamlibGlobalLock());
    prepareHamlib();
    rig_ = rig_init(static_cast<rig_model_t>(choice.model));
  }
  if (rig_ == nullptr) return kUnknownModel;
  // Every poll asks the rig itself: a cached state would hide a rig that
  // has gone.
  rig_set_cache_timeout_ms(rig_, HAMLIB_CACHE_ALL, 0);
  bool accepted = true;
  if (!choice.port.empty()) accepted = setConf(rig_, "rig_pathname", choice.port) && accepted;
  if (choice.speed > 0) accepted = setConf(rig_, "serial_speed", std::to_string(choice.speed)) && accepted;
  if (rig_->state.rigport.timeout > kRigCommandTimeoutMs) setConf(rig_, "timeout", std::to_string(kRigCommandTimeoutMs));
  if (rig_->state.rigport.retry > kCommandRetries) setConf(rig_, "retry", std::to_string(kCommandRetries));
  const int opened = accepted ? rig_open(rig_) : -RIG_ECONF;
  if (opened != RIG_OK) {
    std::lock_guard registry(hamlibGlobalLock());
    rig_cleanup(rig_);
    rig_ = nullptr;
    return opened < 0 ? opened : -opened;
  }
  return 0;
}

void HamlibRig::close() {
  if (rig_ == nullptr) return;
  rig_close(rig_);
  std::lock_guard registry(hamlibGlobalLock());
  rig_cleanup(rig_);
  rig_ = nullptr;
}

int HamlibRig::setPtt(bool keyed) {
  if (rig_ == nullptr) return -RIG_EINVAL;
  return rig_set_ptt(rig_, RIG_VFO_CURR, keyed ? RIG_PTT_ON : RIG_PTT_OFF);
}

int HamlibRig::readPtt(bool& keyed) {
  if (rig_ == nullptr) return -RIG_EINVAL;
  ptt_t ptt = RIG_PTT_OFF;
  const int result = rig_get_ptt(rig_, RIG_VFO_CURR, &ptt);
  keyed = ptt != RIG_PTT_OFF;
  return result;
}

int HamlibRig::readDial(double& hz) {
  if (rig_ == nullptr) return -RIG_EINVAL;
  freq_t frequency = 0;
  const int result = rig_get_freq(rig_, RIG_VFO_CURR, &frequency);
  hz = static_cast<double>(frequency);
  return result;
}

std::string rigProblemText(int code) {
  if (code == HamlibRig::kUnknownModel) return "Hamlib has no such rig model";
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

bool rigLinkStillUp(int code) {
  const int error = std::abs(code);
  return error == RIG_ENAVAIL || error == RIG_ENIMPL || error == RIG_ERJCTED || error == RIG_EINVAL ||
         error == RIG_ETRUNC || error == RIG_ENTARGET || error == RIG_EVFO || error == RIG_EDOM;
}

bool rigCannotDo(int code) {
  const int error = std::abs(code);
  return error == RIG_ENAVAIL || error == RIG_ENIMPL;
}

std::string describeRig(const RigChoice& choice) {
  const std::string where = choice.port.empty() ? std::string("its default port") : choice.port;
  return "the rig (Hamlib model " + std::to_string(choice.model) + ") at " + where;
}

}  // namespace torva
