// The C interface: the one encoder and one decoder the library owns.
#include "codec/codec.h"

#include "codec/Codec.h"

namespace {
// Built on the first call, by a constructor that already resets it, so ana_init is needed only to
// start a new stream.
torva::codec::Encoder& encoderInstance() {
  static torva::codec::Encoder encoder;
  return encoder;
}
torva::codec::Decoder& decoderInstance() {
  static torva::codec::Decoder decoder;
  return decoder;
}
}  // namespace

extern "C" {

void ana_init(void) { encoderInstance().reset(); }
void syn_init(void) { decoderInstance().reset(); }
void encode(const short speech[320], unsigned char bits[54]) {
  encoderInstance().encode(reinterpret_cast<const int16_t*>(speech), bits);
}
void decode(const unsigned char bits[54], short speech[320]) {
  decoderInstance().decode(bits, reinterpret_cast<int16_t*>(speech));
}
// Runs on the same decoder as decode, so the two may alternate within one stream but must not run
// concurrently.
void decode_soft(const unsigned char bits[54], const float llr[54], short speech[320]) {
  decoderInstance().decodeSoft(bits, llr, reinterpret_cast<int16_t*>(speech));
}
}
