#include "dsp/CodecAdapter.h"

#include "codec/codec.h"

namespace torva {

void CodecAdapter::codecInit() {
  ana_init();
  syn_init();
}

void CodecAdapter::codecEncode(const int16_t* in, uint8_t* bits) {
  for (int m = 0; m < kCodecFrameLength; ++m) encodeSpeech_[m] = decimator_.decimate48to8(in + 6 * m);
  encode(encodeSpeech_.data(), bits);
}

void CodecAdapter::codecDecode(const uint8_t* bits, int16_t* out) {
  decode(bits, decodeSpeech_.data());
  for (int m = 0; m < kCodecFrameLength; ++m) interpolator_.interpolate8to48(out + 6 * m, decodeSpeech_[m]);
}

}  // namespace torva
