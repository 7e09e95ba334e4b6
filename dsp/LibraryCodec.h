#pragma once
// The codec library's single encoder and decoder, through its C interface
// (codec/codec.h). The library is the part an operator may replace, and one
// with only ana_init, syn_init, encode and decode must do: the soft decoder
// is looked up in the library when this is made, and without it the hard
// bits are decoded.

#include <cstdint>

#include "dsp/SpeechCodec.h"

namespace torva {

class LibraryCodec final : public SpeechCodec {
 public:
  LibraryCodec();

  void resetEncoder() override;
  void resetDecoder() override;
  void encode(const int16_t* speech, uint8_t* bits) override;
  void decode(const uint8_t* bits, int16_t* speech) override;
  void decodeSoft(const uint8_t* bits, const float* llr, int16_t* speech) override;

  // Whether the library has the soft decoder.
  bool hasSoftDecoder() const { return decodeSoft_ != nullptr; }

 private:
  using SoftDecode = void (*)(const unsigned char*, const float*, short*);
  SoftDecode decodeSoft_ = nullptr;
};

}  // namespace torva
