#include <cstring>

#include "codec/Bitstream.h"
#include "codec/Codec.h"

namespace torva::codec {

void initialFrame(QuantFrame& q);

void Encoder::reset() {
  analyzer_.reset();
  initialFrame(quant_);
}

void Encoder::encode(const int16_t speech[kFrameSamples], uint8_t bits[kFrameBits]) {
  FrameParams p;
  analyzer_.analyze(speech, p);
  FieldValues f;
  int idx[4];
  quantizeLsf(p.lsf[1], idx);
  Lsf second;
  lsfFromIndices(idx, second);
  f.v[kLsf0] = idx[0];
  f.v[kLsf1] = idx[1];
  f.v[kLsf2] = idx[2];
  f.v[kLsf3] = idx[3];
  f.v[kInterp] = chooseInterp(p.lsf[0], quant_.lsf[1], second);
  f.v[kGainA] = quantizeGain(p.gainDb[0]);
  f.v[kGainB] = quantizeGain(p.gainDb[1]);
  f.v[kPitch] = quantizePitch(p.lag);
  f.v[kVoicingA] = p.voicing[0];
  f.v[kVoicingB] = p.voicing[1];
  f.v[kParity] = parityOf(f);
  packFields(f, bits);
  // Mirror the decoder so the next frame's interpolation choice is made
  // against what the decoder will really hold.
  QuantFrame q;
  dequantize(f, quant_, q);
  quant_ = q;
}

}  // namespace torva::codec
