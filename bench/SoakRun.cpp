// The long soak: the terminal operated on the simulated port for an hour
// of audio (or as long as asked), faster than real time. Prints the
// figures and exits 1 when a frame was lost inside an over, a burst went
// unheard, the transmitter stayed keyed, the thread did not stop in time,
// or resident memory grew after the warm-up by more than --rss-growth-kb.
//
// Usage: torva_soak [--audio-minutes M] [--speed S] [--seed N] [--noise RMS]
//                   [--rss-growth-kb K]
//
// The hour under AddressSanitizer and UBSan, about ten minutes:
//   scripts/build build-soak-asan -DTORVA_SANITIZE=address,undefined
//   ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=16
//   build-soak-asan/bin/torva_soak --audio-minutes 60 --speed 10
// AddressSanitizer keeps freed memory in quarantine (256 MB by default),
// which grows the resident set by itself; with 16 MB the growth limit of
// 16 MB tells a leak from the quarantine.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SoakScenario.h"
#include "audio/SoundDeviceLayer.h"

int main(int argc, char** argv) {
  torva::soak::SoakSettings settings;
  settings.audioSeconds = 3600;
  settings.speed = 8;
  long rssGrowthKb = 16384;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const double value = std::atof(argv[i + 1]);
    if (option == "--audio-minutes") {
      settings.audioSeconds = 60 * value;
    } else if (option == "--speed") {
      settings.speed = value;
    } else if (option == "--seed") {
      settings.seed = static_cast<unsigned>(value);
    } else if (option == "--noise") {
      settings.noiseRms = value;
    } else if (option == "--rss-growth-kb") {
      rssGrowthKb = static_cast<long>(value);
    } else {
      std::fprintf(stderr, "torva_soak: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "torva_soak: option %s needs a value\n", argv[argc - 1]);
    return 2;
  }
  settings.progress = [](double seconds) {
    static double next = 0;
    if (seconds >= next) {
      std::fprintf(stderr, "torva_soak: %.0f s of audio\n", seconds);
      next += 300;
    }
  };
  const auto r = torva::soak::runSoak(settings);
  std::printf("%s", torva::soak::describe(r).c_str());
  const long growth = r.peakRssAfterWarmUpKb - r.rssAfterWarmUpKb;
  std::printf("resident memory growth after warm-up: %ld kB (limit %ld kB)\n", growth, rssGrowthKb);
  const int lead = torva::soak::kLockInFrames, tail = torva::SoundDeviceLayer::kOutputBuffers + 4;
  const bool ok = r.problems.empty() && r.gapFrames == 0 && r.framesOutOfOrder == 0 && r.worstLead <= lead &&
                  r.worstTail <= tail && r.burstsDetected == r.burstsExpected && r.callsignMismatches == 0 &&
                  r.stoppedInTime && !r.keyedAtEnd && growth <= rssGrowthKb;
  std::printf("%s\n", ok ? "soak passed" : "SOAK FAILED");
  return ok ? 0 : 1;
}
