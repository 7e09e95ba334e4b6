/*
 * Runs a request loop on a thread that lives as long as its object: play() raises a flag under
 * lock_, run() lowers it, looks up the file, decodes and resamples it, and calls the sink with the
 * lock released. Requests that arrive during a pass merge into one further pass. The destructor
 * raises a second flag and joins, so it waits for a pass in progress.
 */
#include "ui/AlertPlayer.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace torva {

namespace {

constexpr int kRate = 48000;
constexpr sf_count_t kMaxSeconds = 10;  // an alert is short; longer files are cut

}  // namespace

std::filesystem::path programDataDirectory() {
  std::array<char, 4096> buffer{};
  // readlink adds no terminator, so n sets the string's length; on failure the empty path is one
  // that alertFile() skips.
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  const std::filesystem::path exe(std::string(buffer.data(), static_cast<std::size_t>(n)));
  return (exe.parent_path() / ".." / "share" / "torva").lexically_normal();
}

AlertPlayer::AlertPlayer(std::vector<std::filesystem::path> searchDirectories, Sink sink)
    : searchDirectories_(std::move(searchDirectories)), sink_(std::move(sink)), thread_([this] { run(); }) {}

AlertPlayer::~AlertPlayer() {
  {
    // Set under the lock, or the change could slip between run()'s test and its sleep, and join()
    // would wait for ever.
    std::lock_guard<std::mutex> g(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void AlertPlayer::play() {
  {
    std::lock_guard<std::mutex> g(lock_);
    requested_ = true;
  }
  wake_.notify_one();
}

std::filesystem::path AlertPlayer::alertFile() const {
  for (const auto& dir : searchDirectories_) {
    if (dir.empty()) continue;
    std::error_code ec;
    const auto file = dir / "alert.wav";
    // With ec, an inaccessible directory counts as no match instead of throwing out of the thread.
    if (std::filesystem::is_regular_file(file, ec)) return file;
  }
  return {};
}

void AlertPlayer::run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> g(lock_);
      wake_.wait(g, [this] { return requested_ || stopping_; });
      if (stopping_) return;
      // Lowered before the work, so a play() during loading earns its own pass.
      requested_ = false;
    }
    const auto file = alertFile();
    if (file.empty()) continue;
    std::vector<int16_t> sound = loadSound(file);
    if (!sound.empty() && sink_) sink_(std::move(sound));
  }
}

std::vector<int16_t> AlertPlayer::loadSound(const std::filesystem::path& file) {
  SF_INFO info{};
  SNDFILE* sound = sf_open(file.c_str(), SFM_READ, &info);
  if (sound == nullptr) return {};
  std::vector<int16_t> result;
  if (info.channels >= 1 && info.channels <= 8 && info.samplerate >= 1000 && info.samplerate <= 384000) {
    const sf_count_t frames = std::min<sf_count_t>(info.frames, kMaxSeconds * info.samplerate);
    std::vector<float> samples(static_cast<std::size_t>(frames * info.channels));
    const sf_count_t read = sf_readf_float(sound, samples.data(), frames);
    // Mono at the file's rate, then linear interpolation onto 48000/s: a
    // chime needs no better.
    std::vector<double> mono(static_cast<std::size_t>(std::max<sf_count_t>(read, 0)));
    for (std::size_t i = 0; i < mono.size(); ++i) {
      double sum = 0;
      for (int c = 0; c < info.channels; ++c) sum += samples[i * static_cast<std::size_t>(info.channels) + static_cast<std::size_t>(c)];
      mono[i] = sum / info.channels;
    }
    if (!mono.empty()) {
      const double step = static_cast<double>(info.samplerate) / kRate;
      // Ends at the last input sample: 3 samples at 24000/s give step 0.5 and 2 / 0.5 + 1 = 5
      // outputs, at 0, 0.5, 1, 1.5 and 2.
      const auto length = static_cast<std::size_t>(std::floor(static_cast<double>(mono.size() - 1) / step)) + 1;
      result.resize(length);
      for (std::size_t n = 0; n < length; ++n) {
        const double at = static_cast<double>(n) * step;
        const auto i = static_cast<std::size_t>(at);
        const double frac = at - static_cast<double>(i);
        const double v = i + 1 < mono.size() ? mono[i] + frac * (mono[i + 1] - mono[i]) : mono[i];
        // The upper limit keeps full scale at 32767; 32768 would not fit int16_t.
        result[n] = static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 32767.0 / 32768.0) * 32768.0));
      }
    }
  }
  sf_close(sound);
  return result;
}

}  // namespace torva
