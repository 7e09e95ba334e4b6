// The alert player: which "alert.wav" it takes, and that play() returns at
// once while the sound reaches the sound server's default output (a
// private PulseAudio server; its "radio" sink's monitor is recorded).

#include "ui/AlertPlayer.h"

#include <gtest/gtest.h>
#include <pulse/simple.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/PulseServer.h"
#include "tests/TempDir.h"

namespace torva {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

TEST(AlertPlayer, TakesTheSettingsDirectoryFileFirst) {
  TempDir settings, data;
  const fs::path missing = settings.path() / "missing";
  std::ofstream(data.path() / "alert.wav") << "x";
  EXPECT_EQ(AlertPlayer({settings.path(), data.path()}).alertFile(), data.path() / "alert.wav");
  std::ofstream(settings.path() / "alert.wav") << "y";
  EXPECT_EQ(AlertPlayer({settings.path(), data.path()}).alertFile(), settings.path() / "alert.wav");
  EXPECT_EQ(AlertPlayer({missing, fs::path()}).alertFile(), fs::path());
  // A directory of that name is no sound file.
  fs::create_directories(missing / "alert.wav");
  EXPECT_EQ(AlertPlayer({missing, data.path()}).alertFile(), data.path() / "alert.wav");
}

TEST(AlertPlayer, PlaysTheShippedChimeOnTheDefaultOutput) {
  if (!test::PulseServer::available()) GTEST_SKIP() << test::PulseServer::unavailableReason();
  test::PulseServer server;
  ASSERT_TRUE(server.running()) << server.error();
  ASSERT_TRUE(server.pactl({"set-default-sink", "radio"}));

  pa_sample_spec spec{PA_SAMPLE_S16NE, 48000, 1};
  int error = 0;
  pa_simple* monitor = pa_simple_new(nullptr, "alert-test", PA_STREAM_RECORD, "radio.monitor", "monitor",
                                     &spec, nullptr, nullptr, &error);
  ASSERT_NE(monitor, nullptr);

  AlertPlayer player({fs::path(TORVA_CHIME_DIR)});
  ASSERT_FALSE(player.alertFile().empty());
  const auto before = std::chrono::steady_clock::now();
  player.play();
  // A bound, not a speed figure: play() only wakes the player's thread,
  // while the chime itself lasts 450 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));

  int peak = 0;
  short block[1920];
  for (int i = 0; i < 100 && peak < 2000; ++i) {  // up to 4 s of monitor audio
    ASSERT_EQ(pa_simple_read(monitor, block, sizeof block, &error), 0);
    for (short s : block) peak = std::max(peak, std::abs(int{s}));
  }
  pa_simple_free(monitor);
  EXPECT_GE(peak, 2000);
}

}  // namespace
}  // namespace torva
