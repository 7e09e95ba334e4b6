// torva-modem's audio input on any file content: whatever libsndfile makes
// of it (WAV, FLAC, AIFF, truncated or corrupt headers, odd rates and
// channel counts, floats that are not numbers) either fails with one clear
// line, or goes on through the receive chain as torva-modem rx takes it,
// with finite results, and reads on with at most one error line. The
// whole-file reader agrees with the stream: the same failure, leaving the
// caller's samples alone, or the same number of samples.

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
#include "tools/AudioReader.h"
#include "tools/ModemSession.h"

namespace {

// One scratch file per fuzzing process, unlinked at once and reached
// through its descriptor: libFuzzer's ways of ending skip atexit handlers,
// and nothing may be left in /tmp however the process ends.
const std::string& scratchPath() {
  static const std::string path = [] {
    std::string p = "/tmp/torva-fuzz-audio-XXXXXX";
    const int fd = mkstemp(p.data());
    if (fd < 0) std::abort();
    unlink(p.c_str());
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

void checkWholeFile(const std::string& path, bool readable, std::size_t samples) {
  std::vector<double> whole = {1.0, 2.0};
  std::string error;
  const bool read = torva::readAudio48k(path, whole, error);
  if (read != readable) torva::fuzz::fail("whole-file read disagrees with the stream", double(read));
  if (!read) {
    if (error.empty() || error.find('\n') != std::string::npos) torva::fuzz::fail("whole-file error line", 0.0);
    if (whole.size() != 2 || whole[0] != 1.0 || whole[1] != 2.0) {
      torva::fuzz::fail("samples changed by a failed read", 0.0);
    }
  } else if (whole.size() != samples) {
    torva::fuzz::fail("whole-file length", double(whole.size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string& path = scratchPath();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);

  torva::AudioReader reader;
  std::string error;
  if (!reader.open(path, error)) {
    if (error.empty() || error.find('\n') != std::string::npos) torva::fuzz::fail("error line", 0.0);
    checkWholeFile(path, false, 0);
    return 0;
  }
  // The start of the recording goes through the receive chain as rx takes
  // it; that is enough to reach every conversion.
  constexpr std::size_t kBlock = 1920;
  constexpr std::size_t kReceivedBlocks = 8;
  torva::ReceiveSettings settings;
  settings.detectId = true;
  torva::ReceiveSession session(settings, nullptr, {});
  std::vector<double> samples(kBlock);
  std::vector<int16_t> block(kBlock);
  std::size_t total = 0;
  for (std::size_t b = 0; b < kReceivedBlocks; ++b) {
    const std::size_t got = reader.readFully(samples.data(), kBlock);
    if (got == 0) break;
    total += got;
    torva::toBlock(samples.data(), got, block.data());
    session.receiveBlock(block.data());
    torva::fuzz::checkFinite("centreFrequencyHz", session.centreFrequencyHz());
    torva::fuzz::checkFinite("phaseErrorPower", session.phaseErrorPower());
  }
  // The rest is only decoded, to its end. Memory does not grow with the
  // length (the reader streams), so inputs whose header promises hours are
  // read like any other; but a few kilobytes of FLAC can hold hours of
  // silence, and decoding all of it would only measure speed under the
  // sanitizers, so reading stops after 2^20 samples (22 s at 48000/s).
  constexpr std::size_t kReadLimit = std::size_t(1) << 20;
  while (total < kReadLimit) {
    const std::size_t got = reader.read(samples.data(), kBlock);
    if (got == 0) break;
    total += got;
  }
  if (!reader.error().empty() && reader.error().find('\n') != std::string::npos) {
    torva::fuzz::fail("read error line", 0.0);
  }
  if (total < kReadLimit) checkWholeFile(path, reader.error().empty(), total);
  return 0;
}
