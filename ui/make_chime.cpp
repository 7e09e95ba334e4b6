// Writes the alert chime the program ships: two short bell-like tones,
// 48000/s mono 16-bit WAV, about 0.45 s. Run once by the build.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// Emits the lowest bytes of value, least significant first, as WAV fields require: 48000 (0xBB80)
// in four bytes becomes 80 BB 00 00.
void putLittleEndian(std::vector<uint8_t>& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_chime OUT.wav\n");
    return 2;
  }
  constexpr int kRate = 48000;
  constexpr double kPi = 3.141592653589793;
  // Each note: start [s], frequency [Hz]; a decaying partial at 2.76 f gives
  // the bell colour.
  const struct {
    double start, frequency;
  } notes[] = {{0.0, 1318.5}, {0.12, 1760.0}};
  const int length = static_cast<int>(0.45 * kRate);
  std::vector<int16_t> samples(length);
  for (int n = 0; n < length; ++n) {
    const double t = static_cast<double>(n) / kRate;
    double v = 0.0;
    for (const auto& note : notes) {
      const double u = t - note.start;
      // A note is silent until its start: the second joins at sample 5760 (0.12 s) while the first
      // still rings.
      if (u < 0) continue;
      // Rising from zero over 4 ms (192 samples) avoids a click at the onset.
      const double attack = std::fmin(1.0, u / 0.004);
      // The partial carries both decays, so it fades with a time constant of 22.5 ms against the
      // fundamental's 90 ms.
      v += attack * std::exp(-u / 0.09) * (std::sin(2 * kPi * note.frequency * u) +
                                           0.3 * std::exp(-u / 0.03) * std::sin(2 * kPi * 2.76 * note.frequency * u));
    }
    // Ramps the last 480 samples down, to 1/480 at the final one, so the cut-off tail does not
    // click.
    const double fade = std::fmin(1.0, (length - n) / (0.01 * kRate));
    // Each note stays within 1.3, so two reach at most 2.6 * 9000 = 23400, which fits 16 bits.
    samples[n] = static_cast<int16_t>(std::lround(9000.0 * v * fade));
  }
  std::vector<uint8_t> wav;
  const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
  for (char c : {'R', 'I', 'F', 'F'}) wav.push_back(static_cast<uint8_t>(c));
  // The RIFF size leaves out its own first 8 bytes: 36 header bytes plus 43200 of samples.
  putLittleEndian(wav, 36 + dataBytes, 4);
  for (char c : {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '}) wav.push_back(static_cast<uint8_t>(c));
  putLittleEndian(wav, 16, 4);
  putLittleEndian(wav, 1, 2);  // PCM
  putLittleEndian(wav, 1, 2);  // mono
  putLittleEndian(wav, kRate, 4);
  putLittleEndian(wav, kRate * 2, 4);
  putLittleEndian(wav, 2, 2);
  putLittleEndian(wav, 16, 2);
  for (char c : {'d', 'a', 't', 'a'}) wav.push_back(static_cast<uint8_t>(c));
  putLittleEndian(wav, dataBytes, 4);
  for (int16_t s : samples) putLittleEndian(wav, static_cast<uint16_t>(s), 2);
  std::FILE* f = std::fopen(argv[1], "wb");
  // fclose counts too, since buffered bytes may fail to reach the disk only then.
  if (f == nullptr || std::fwrite(wav.data(), 1, wav.size(), f) != wav.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "make_chime: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
