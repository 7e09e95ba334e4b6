/*
 * Forwards each burst call to the vorn library's C functions; the class keeps no state of its own.
 */
#include "engine/VornPort.h"

#include "vorn/vorn.h"

namespace torva {

int VornPort::vornCheck(const double* samples) { return vorn_check(samples); }
// Without the leading :: the name would find this member, which would then call itself without
// end.
double VornPort::getrsfreq() { return ::getrsfreq(); }
int VornPort::vornEncode(double frequency) { return vorn_encode(frequency); }
int VornPort::vornGet(int16_t* block) { return vorn_get(block); }

}  // namespace torva
