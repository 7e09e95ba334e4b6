#pragma once
/* C interface of the vorn library: the mode-identification burst.
 *
 * The library keeps one instance of state behind these functions (no
 * handles) and does no locking: after init_vorn every call comes from one
 * thread. Call init_vorn once before vorn_check, vorn_encode before each
 * series of vorn_get calls, getrsfreq after vorn_check has returned 1.
 *
 * Receive: vorn_check takes 960 samples at 6000 samples/s [sample units] and
 * returns 1 when a burst was detected during the call; getrsfreq then gives
 * its base frequency [Hz]. Transmit: vorn_encode(frequency [Hz]) starts a
 * burst, vorn_get fills 1920 samples at 48000 samples/s and returns 1 while
 * tones remain after the block. The block for which it returns 0 still holds
 * the end of the last tone, so write that block as well. */

#if defined(_WIN32)
#if defined(VORN_BUILDING_LIBRARY)
#define VORN_EXPORT __declspec(dllexport)
#else
#define VORN_EXPORT __declspec(dllimport)
#endif
#else
#define VORN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

VORN_EXPORT void VornEncode(int mode, unsigned char codeword[15]);
VORN_EXPORT int vorn_init(int start, int end);
VORN_EXPORT int init_vorn(void);
VORN_EXPORT int vorn_check(const double samples[960]);
VORN_EXPORT int vorn_search_amp(const int magnitudes[334], int *mode, int *bin, int *mismatches);
VORN_EXPORT double getrsfreq(void);
VORN_EXPORT int vorn_encode(double frequency);
VORN_EXPORT int vorn_get(short block[1920]);

#ifdef __cplusplus
}
#endif
