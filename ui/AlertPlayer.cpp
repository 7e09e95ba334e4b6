#include "ui/AlertPlayer.h"

#include <pulse/error.h>
#include <pulse/simple.h>
#include <sndfile.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

namespace torva {

namespace {

constexpr int kChunkFrames = 960;  // 20 ms at 48000/s: a stop waits at most this
constexpr sf_count_t kMaxFrames = 10 * 48000;  // an alert is short; longer files are cut

}  // namespace

std::filesystem::path programDataDirectory() {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  const std::filesystem::path exe(std::string(buffer.data(), static_cast<std::size_t>(n)));
  return (exe.parent_path() / ".." / "share" / "torva").lexically_normal();
}

AlertPlayer::AlertPlayer(std::vector<std::filesystem::path> searchDirectories)
    : searchDirectories_(std::move(searchDirectories)), thread_([this] { run(); }) {}

AlertPlayer::~AlertPlayer() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stopping_.store(true);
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
    if (std::filesystem::is_regular_file(file, ec)) return file;
  }
  return {};
}

void AlertPlayer::run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> g(lock_);
      wake_.wait(g, [this] { return requested_ || stopping_.load(); });
      if (stopping_.load()) return;
      requested_ = false;
    }
    const auto file = alertFile();
    if (!file.empty()) playFile(file);
    std::lock_guard<std::mutex> g(lock_);
    requested_ = false;  // what arrived while playing is dropped
  }
}

void AlertPlayer::playFile(const std::filesystem::path& file) {
  SF_INFO info{};
  SNDFILE* sound = sf_open(file.c_str(), SFM_READ, &info);
  if (sound == nullptr) return;
  if (info.channels < 1 || info.channels > 8 || info.samplerate < 1000 || info.samplerate > 384000) {
    sf_close(sound);
    return;
  }
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16NE;
  spec.rate = static_cast<uint32_t>(info.samplerate);
  spec.channels = static_cast<uint8_t>(info.channels);
  int error = 0;
  pa_simple* out = pa_simple_new(nullptr, "Torva", PA_STREAM_PLAYBACK, nullptr, "alert", &spec,
                                 nullptr, nullptr, &error);
  if (out != nullptr) {
    std::vector<short> chunk(static_cast<std::size_t>(kChunkFrames * info.channels));
    sf_count_t played = 0;
    while (!stopping_.load() && played < kMaxFrames) {
      const sf_count_t frames = sf_readf_short(sound, chunk.data(), kChunkFrames);
      if (frames <= 0) break;
      played += frames;
      if (pa_simple_write(out, chunk.data(), static_cast<std::size_t>(frames * info.channels) * sizeof(short),
                          &error) < 0) {
        break;
      }
    }
    if (!stopping_.load()) pa_simple_drain(out, &error);
    pa_simple_free(out);
  }
  sf_close(sound);
}

}  // namespace torva
