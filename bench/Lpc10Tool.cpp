// LPC-10e at 2400 bit/s from libspandsp, the yardstick of
// bench/codec_quality; never linked into the product.
//   bench_lpc10_wav IN.wav OUT.wav   (8000/s mono)
#include <sndfile.h>
#include <spandsp.h>

#include <cstdio>
#include <vector>

// Passes a WAV through the LPC-10 encoder and straight back through the decoder, frame by frame,
// and writes what a listener would hear; exits 2 on wrong usage, 1 on file trouble.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_lpc10_wav IN.wav OUT.wav\n");
    return 2;
  }
  // libsndfile needs the format field zero before opening for reading.
  SF_INFO info{};
  SNDFILE* in = sf_open(argv[1], SFM_READ, &info);
  if (!in || info.samplerate != 8000 || info.channels != 1) {
    std::fprintf(stderr, "bench_lpc10_wav: %s: need a readable 8000/s mono file\n", argv[1]);
    if (in) sf_close(in);
    return 1;
  }
  constexpr int kFrame = 180;  // 22.5 ms -> 54 bits packed in 7 bytes
  std::vector<int16_t> x(static_cast<size_t>(info.frames));
  sf_read_short(in, x.data(), info.frames);
  sf_close(in);
  // Rounds up to whole frames and adds one of zeros: 180 samples become 360, 181 become 540, and
  // an empty file still gives 180.
  x.resize((x.size() + 2 * kFrame - 1) / kFrame * kFrame, 0);
  lpc10_encode_state_t* enc = lpc10_encode_init(nullptr, 0);
  lpc10_decode_state_t* dec = lpc10_decode_init(nullptr, 0);
  std::vector<int16_t> y(x.size());
  uint8_t code[7];
  // Both states carry over between frames, so frames must go through in order.
  for (size_t at = 0; at < x.size(); at += kFrame) {
    const int bytes = lpc10_encode(enc, code, x.data() + at, kFrame);
    lpc10_decode(dec, y.data() + at, code, bytes);
  }
  lpc10_encode_free(enc);
  lpc10_decode_free(dec);
  SF_INFO oi{};
  oi.samplerate = 8000;
  oi.channels = 1;
  oi.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* out = sf_open(argv[2], SFM_WRITE, &oi);
  if (!out) {
    std::fprintf(stderr, "bench_lpc10_wav: cannot write %s\n", argv[2]);
    return 1;
  }
  sf_write_short(out, y.data(), static_cast<sf_count_t>(y.size()));
  sf_close(out);
  return 0;
}
