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
  // Second-half candidates are judged together with the first half that
  // each leaves to code: the pair, not the second half alone, is heard.
  int paths[kLsfPaths][kLsfStagesOut];
  double dist[kLsfPaths];
  const int n = quantizeLsf(p.lsf[1], paths, dist);
  double best = 1e300;
  for (int c = 0; c < n; ++c) {
    Lsf second;
    lsfFromIndices(paths[c], second);
    int interp = 0, residual = 0;
    const double d = dist[c] + chooseFirstHalf(p.lsf[0], quant_.lsf[1], second, interp, residual);
    if (d < best) {
      best = d;
      for (int s = 0; s < kLsfStagesOut; ++s) f.v[kLsf0 + s] = paths[c][s];
      f.v[kInterp] = interp;
      f.v[kResidual] = residual;
    }
  }
  f.v[kGainA] = quantizeGain(p.gainDb[0]);
  f.v[kGainB] = quantizeGain(p.gainDb[1]);
  f.v[kPitch] = quantizePitch(p.lag);
  f.v[kVoicingA] = p.voicing[0];
  f.v[kVoicingB] = p.voicing[1];
  packFrame(f, bits);
  // Mirror the decoder so the next frame's interpolation choice is made
  // against what the decoder will really hold.
  QuantFrame q;
  dequantize(f, quant_, q);
  quant_ = q;
}

}  // namespace torva::codec
