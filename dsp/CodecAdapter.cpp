/*
 * Runs the codec at 8000/s between resamplers, six 48000/s samples to each codec sample.
 */
#include "dsp/CodecAdapter.h"

namespace torva {

// Leaves the resampler histories as they are.
void CodecAdapter::codecInit() {
  codec_.resetEncoder();
  codec_.resetDecoder();
}

void CodecAdapter::codecEncode(const int16_t* in, uint8_t* bits) {
  for (int m = 0; m < kCodecFrameLength; ++m) encodeSpeech_[m] = decimator_.decimate48to8(in + 6 * m);
  codec_.encode(encodeSpeech_.data(), bits);
}

void CodecAdapter::codecDecode(const uint8_t* bits, int16_t* out) {
  codec_.decode(bits, decodeSpeech_.data());
  for (int m = 0; m < kCodecFrameLength; ++m) interpolator_.interpolate8to48(out + 6 * m, decodeSpeech_[m]);
}

// Shares interpolator_ with codecDecode, so hard and soft frames can alternate and the output
// filter still runs on.
void CodecAdapter::codecDecodeSoft(const uint8_t* bits, const float* llr, int16_t* out) {
  codec_.decodeSoft(bits, llr, decodeSpeech_.data());
  for (int m = 0; m < kCodecFrameLength; ++m) interpolator_.interpolate8to48(out + 6 * m, decodeSpeech_[m]);
}

}  // namespace torva
