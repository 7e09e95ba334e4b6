// A codec library as an operator might bring one: the same codec as
// libcodec.so, with only ana_init, syn_init, encode and decode exported
// (no soft decoder). Built as libcodec.so in a directory of its own.

#include <cstdint>

#include "codec/Codec.h"
#include "codec/codec.h"

namespace {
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
}
