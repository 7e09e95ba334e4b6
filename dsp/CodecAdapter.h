#pragma once
// Connects the voice codec (8000/s, 320-sample frames, 54 bits) to the
// 48000/s blocks: encode decimates a microphone block to 320 samples and
// encodes it; decode decodes a received frame and interpolates it back to
// 1920 samples. Continuity between frames lives in the resampler histories
// and inside the codec instance it is given.

#include <array>
#include <cstdint>

#include "base/SignalPlan.h"
#include "dsp/Resamplers.h"
#include "dsp/SpeechCodec.h"
#include "dsp/VoiceCodecPort.h"

namespace torva {

class CodecAdapter : public VoiceCodecPort {
 public:
  explicit CodecAdapter(SpeechCodec& codec) : codec_(codec) {}

  // Prepares the codec's encoder, then its decoder.
  void codecInit();
  void codecEncode(const int16_t* in, uint8_t* bits) override;
  void codecDecode(const uint8_t* bits, int16_t* out) override;
  void codecDecodeSoft(const uint8_t* bits, const float* llr, int16_t* out) override;

 private:
  SpeechCodec& codec_;
  Decimator48to8 decimator_;
  Interpolator8to48 interpolator_;
  std::array<int16_t, kCodecFrameLength> encodeSpeech_{};
  std::array<int16_t, kCodecFrameLength> decodeSpeech_{};
};

}  // namespace torva
