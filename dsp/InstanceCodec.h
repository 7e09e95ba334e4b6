#pragma once
// A fresh encoder and decoder of the voice codec, independent of the
// library's single instance and of every other InstanceCodec. Header only:
// link torva::codec_core where it is used.

#include "codec/Codec.h"
#include "dsp/SpeechCodec.h"

namespace torva {

class InstanceCodec final : public SpeechCodec {
 public:
  void resetEncoder() override { encoder_.reset(); }
  void resetDecoder() override { decoder_.reset(); }
  void encode(const int16_t* speech, uint8_t* bits) override { encoder_.encode(speech, bits); }
  void decode(const uint8_t* bits, int16_t* speech) override { decoder_.decode(bits, speech); }
  void decodeSoft(const uint8_t* bits, const float* llr, int16_t* speech) override {
    decoder_.decodeSoft(bits, llr, speech);
  }

 private:
  codec::Encoder encoder_;
  codec::Decoder decoder_;
};

}  // namespace torva
