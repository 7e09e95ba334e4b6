#pragma once
/* C interface of the vorn library: the mode-identification burst.
 *
 * One instance: the library keeps a single set of state behind these
 * functions (the detector's tables, its sample buffer, search history,
 * search range and pending report, the codewords, the burst being sent),
 * with no handles. Every caller in the process shares it, and nothing is
 * locked: the functions are not thread-safe, and two users of the library
 * in one process (two threads, or two parts of a program) disturb each
 * other's detection and bursts. Call init_vorn first, then use the library
 * from one thread at a time, and from one user.
 *
 * init_vorn builds the detector's analysis tables and the codeword it looks
 * for and calls vorn_init(0, 334); it returns 1. Call it once before
 * vorn_check: before it nothing is detected. vorn_init(start, end) may be
 * called again at any time to change the search: the candidate base bins
 * become start .. end - 31 (candidate b is a burst whose lowest tone lies
 * at bin 111 + b of the detector's analysis; 0..303 is all of them), and it
 * returns 1. Each limit is first clamped to 0..334, which searches the same
 * candidates, so that no pair of ints makes a later call misbehave; limits
 * that leave no candidate (start + 31 > end: equal, reversed or too close)
 * make vorn_check detect nothing until the next vorn_init. The history and
 * any pending report are kept across it. Call vorn_encode before each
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
