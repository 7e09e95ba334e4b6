// torva-modem's audio input on any file content: whatever libsndfile makes
// of it (WAV, FLAC, AIFF, truncated or corrupt headers, odd rates and
// channel counts, floats that are not numbers) either fails with one clear
// line and leaves the caller's samples alone, or goes on through the
// receive chain as torva-modem rx takes it, with finite results.

#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/FuzzChecks.h"
#include "tools/AudioFile.h"
#include "tools/ModemSession.h"

namespace {

// One scratch file per fuzzing process, removed at exit.
const std::string& scratchPath() {
  static const std::string path = [] {
    std::string p = "/tmp/torva-fuzz-audio-XXXXXX";
    const int fd = mkstemp(p.data());
    if (fd < 0) std::abort();
    close(fd);
    std::atexit([] { std::remove(scratchPath().c_str()); });
    return p;
  }();
  return path;
}

// How many samples at 48000/s the file's header promises, as libsndfile
// reads it; 0 when it does not open.
double promisedSamples(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return 0;
  sf_close(file);
  return info.samplerate > 0 ? double(info.frames) * 48000.0 / info.samplerate : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string& path = scratchPath();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);

  // A few bytes whose header claims a rate of 1/s stand for minutes of
  // audio at 48000/s: a long recording, slow here under the sanitizers but
  // no fault. Such inputs are left out so that a real hang still shows.
  if (promisedSamples(path) > (1 << 22)) return 0;

  std::vector<double> samples = {1.0, 2.0};
  std::string error;
  if (!torva::readAudio48k(path, samples, error)) {
    if (error.empty() || error.find('\n') != std::string::npos) torva::fuzz::fail("error line", 0.0);
    if (samples.size() != 2 || samples[0] != 1.0 || samples[1] != 2.0) {
      torva::fuzz::fail("samples changed by a failed read", 0.0);
    }
    return 0;
  }
  // The start of the recording is enough to reach every conversion.
  constexpr std::size_t kReceived = 8 * 1920;
  if (samples.size() > kReceived) samples.resize(kReceived);
  torva::ReceiveSettings settings;
  settings.detectId = true;
  const auto result = torva::receiveSamples(samples, settings);
  torva::fuzz::checkFinite("centreFrequencyHz", result.centreFrequencyHz);
  torva::fuzz::checkFinite("phaseErrorPower", result.phaseErrorPower);
  for (double f : result.centrePerBlock) torva::fuzz::checkFinite("centrePerBlock", f);
  return 0;
}
