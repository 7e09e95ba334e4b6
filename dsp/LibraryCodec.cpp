#include "dsp/LibraryCodec.h"

#include <dlfcn.h>

#include "codec/codec.h"

namespace torva {

namespace {

// decode_soft of the library that gave us decode (not of whatever else is
// loaded), or none. Nothing here names decode_soft to the linker, so the
// program also starts with a library that lacks it.
void* findSoftDecoder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&::decode), &info) == 0 || info.dli_fname == nullptr) return nullptr;
  void* library = ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (library == nullptr) return nullptr;
  void* entry = ::dlsym(library, "decode_soft");
  // The library stays loaded: the program was linked against it.
  ::dlclose(library);
  return entry;
}

}  // namespace

LibraryCodec::LibraryCodec() : decodeSoft_(reinterpret_cast<SoftDecode>(findSoftDecoder())) {}

void LibraryCodec::resetEncoder() { ana_init(); }
void LibraryCodec::resetDecoder() { syn_init(); }
void LibraryCodec::encode(const int16_t* speech, uint8_t* bits) { ::encode(speech, bits); }
void LibraryCodec::decode(const uint8_t* bits, int16_t* speech) { ::decode(bits, speech); }
void LibraryCodec::decodeSoft(const uint8_t* bits, const float* llr, int16_t* speech) {
  if (decodeSoft_ != nullptr) {
    decodeSoft_(bits, llr, speech);
  } else {
    ::decode(bits, speech);
  }
}

}  // namespace torva
