/* The SM4 implementations that gm/sm4.c chooses from by what the CPU has
 * (internal; not exported from the middleware).
 *
 * Each computes the S-box without a table lookup or a branch that depends on
 * its input, so no memory address and no branch of the cipher depends on the
 * key, the round keys or the data.  Round keys are the 32 words of the
 * schedule; blocks are 16 bytes, read and written as big-endian words. */
#ifndef BRIO_GM_SM4_PATH_H
#define BRIO_GM_SM4_PATH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define GM_SM4_HAVE_AESNI 1 /* and GFNI */
#else
#define GM_SM4_HAVE_AESNI 0
#endif

struct gm_sm4_path {
    /* The S-box on each byte of a word (tau). */
    uint32_t (*tau)(uint32_t a);
    /* nblocks independent blocks (ECB); in and out may be the same buffer. */
    void (*ecb)(const uint32_t *rk, const unsigned char *in, unsigned char *out, size_t nblocks);
    /* CBC encryption of nblocks blocks, chained from iv, which becomes the
     * last cipher block; in and out may be the same buffer. */
    void (*cbc_encrypt)(const uint32_t *rk, unsigned char *iv, const unsigned char *in,
                        unsigned char *out, size_t nblocks);
};

/* SM4's linear maps: L of the rounds, L' of the key schedule. */
static inline uint32_t gm_sm4_rol(uint32_t x, unsigned int n)
{
    return (x << n) | (x >> (32 - n));
}

static inline uint32_t gm_sm4_l(uint32_t b)
{
    return b ^ gm_sm4_rol(b, 2) ^ gm_sm4_rol(b, 10) ^ gm_sm4_rol(b, 18) ^ gm_sm4_rol(b, 24);
}

static inline uint32_t gm_sm4_ldash(uint32_t b)
{
    return b ^ gm_sm4_rol(b, 13) ^ gm_sm4_rol(b, 23);
}

/* Bit-sliced S-box in plain C: every CPU. */
extern const struct gm_sm4_path gm_sm4_portable;
#if GM_SM4_HAVE_AESNI
/* x86-64 with AES-NI and SSSE3 (gm/sm4_aesni.c). */
extern const struct gm_sm4_path gm_sm4_aesni;
int gm_sm4_aesni_supported(void);
/* x86-64 with GFNI and SSSE3 (gm/sm4_gfni.c). */
extern const struct gm_sm4_path gm_sm4_gfni;
int gm_sm4_gfni_supported(void);
#endif

#ifdef __cplusplus
}
#endif
#endif
