/* The voice codec: 40 ms of 8000/s speech <-> 54 bits.
 *
 * One instance: the library keeps one encoder and one decoder behind these
 * functions, with no handles, shared by every caller in the process. Each
 * carries state from frame to frame (filter memories, the previous frame's
 * parameters, what concealment continues from), and nothing is locked: the
 * functions are not thread-safe. The encoder (ana_init, encode) and the
 * decoder (syn_init, decode, decode_soft) share nothing, so one thread may
 * encode while another decodes, but two threads must never use the same
 * half at once, and two users of one half in a process (two speech streams
 * encoded, or two received streams decoded) mix their states.
 *
 * ana_init and syn_init put their half back into the state it starts in when
 * the library is loaded, as at the start of a new stream: call them at the
 * start of each transmission and reception. Neither is needed before the
 * first frame. */
#ifndef TORVA_CODEC_H
#define TORVA_CODEC_H

#if defined(__GNUC__)
#define CODEC_EXPORT __attribute__((visibility("default")))
#else
#define CODEC_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Prepares (and restarts) the encoder. */
CODEC_EXPORT void ana_init(void);
/* Prepares (and restarts) the decoder. */
CODEC_EXPORT void syn_init(void);
/* 320 samples at 8000/s in; 54 bits out, one per byte in bit 0. */
CODEC_EXPORT void encode(const short speech[320], unsigned char bits[54]);
/* 54 bits in (only bit 0 of each byte counts); 320 samples at 8000/s out. */
CODEC_EXPORT void decode(const unsigned char bits[54], short speech[320]);
/* The same frame with each bit's reliability from the receiver,
   llr[i] = log P(bit i = 1) / P(bit i = 0) (clamped to +-16): the hard bit
   (bit 0 of bits[i]) decides, |llr[i]| says how sure it is. */
CODEC_EXPORT void decode_soft(const unsigned char bits[54], const float llr[54], short speech[320]);

#ifdef __cplusplus
}
#endif

#endif
