// The alert player: which "alert.wav" it takes, how it reads it, and that it
// hands the sound over from a thread of its own.

#include "ui/AlertPlayer.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/TempDir.h"

namespace torva {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

// A new player is built for each expectation, so the look-up meets the directories as they stand
// at that moment. With only the second directory holding a file, that one is taken; once the first
// has its own, the first wins.
TEST(AlertPlayer, TakesTheSettingsDirectoryFileFirst) {
  TempDir settings, data;
  const fs::path missing = settings.path() / "missing";
  std::ofstream(data.path() / "alert.wav") << "x";
  EXPECT_EQ(AlertPlayer({settings.path(), data.path()}, {}).alertFile(), data.path() / "alert.wav");
  std::ofstream(settings.path() / "alert.wav") << "y";
  EXPECT_EQ(AlertPlayer({settings.path(), data.path()}, {}).alertFile(), settings.path() / "alert.wav");
  // A directory that does not exist and an empty path are both passed over, and finding nothing
  // gives an empty path, not an error.
  EXPECT_EQ(AlertPlayer({missing, fs::path()}, {}).alertFile(), fs::path());
  // A directory of that name is no sound file.
  fs::create_directories(missing / "alert.wav");
  EXPECT_EQ(AlertPlayer({missing, data.path()}, {}).alertFile(), data.path() / "alert.wav");
}

TEST(AlertPlayer, HandsTheSoundOverAt48000PerSecondMonoOffTheCallersThread) {
  TempDir dir;
  // A stereo file at 24000/s: left a constant, right silent, 0.5 s.
  {
    SF_INFO info{};
    info.samplerate = 24000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open((dir.path() / "alert.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<short> frames(2 * 12000);
    // Samples are interleaved, so the step of two fills the left channel and the right keeps the
    // vector's zeros: (8000 + 0) / 2 is the 4000 checked at the end.
    for (std::size_t i = 0; i < frames.size(); i += 2) frames[i] = 8000;
    sf_writef_short(f, frames.data(), 12000);
    // Closing completes the header and data; the player opens the file by its path afterwards.
    sf_close(f);
  }
  std::mutex lock;
  std::condition_variable handed;
  std::vector<int16_t> sound;
  std::thread::id handedOn;
  // The callback writes to locals from another thread, hence the lock. They are declared before
  // the player, so they are destroyed after it.
  AlertPlayer player({dir.path()}, [&](std::vector<int16_t> s) {
    std::lock_guard<std::mutex> g(lock);
    sound = std::move(s);
    handedOn = std::this_thread::get_id();
    handed.notify_all();
  });
  player.play();
  std::unique_lock<std::mutex> g(lock);
  // The predicate also catches a sound handed over before the wait began, whose notification
  // nobody heard.
  ASSERT_TRUE(handed.wait_for(g, std::chrono::seconds(10), [&] { return !sound.empty(); }));
  EXPECT_NE(handedOn, std::this_thread::get_id());
  // Twice the samples, the two channels averaged.
  EXPECT_NEAR(static_cast<double>(sound.size()), 24000.0, 2.0);
  EXPECT_TRUE(std::all_of(sound.begin(), sound.end(), [](int16_t v) { return v == 4000; })) << sound.front();
}

TEST(AlertPlayer, TheShippedChimeIsAnAudibleSoundAndNoFileIsNoSound) {
  const std::vector<int16_t> chime = AlertPlayer::loadSound(fs::path(TORVA_CHIME_DIR) / "alert.wav");
  ASSERT_FALSE(chime.empty());
  // Ten seconds at 48000 per second, 480000 samples, is the most the chime may last.
  EXPECT_LE(chime.size(), 10u * 48000u);
  int peak = 0;
  for (int16_t v : chime) peak = std::max(peak, std::abs(int{v}));
  EXPECT_GE(peak, 2000);
  TempDir dir;
  std::ofstream(dir.path() / "alert.wav") << "not a sound";
  EXPECT_TRUE(AlertPlayer::loadSound(dir.path() / "alert.wav").empty());
  EXPECT_TRUE(AlertPlayer::loadSound(dir.path() / "missing.wav").empty());
}

}  // namespace
}  // namespace torva
