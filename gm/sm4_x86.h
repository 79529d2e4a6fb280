/* The SM4 rounds shared by the x86-64 implementations (gm/sm4_aesni.c,
 * gm/sm4_gfni.c); included by those files only, each with its own S-box.
 *
 * The includer defines SM4_X86 and SM4_INLINE (the attributes, with the
 * instruction sets, of its functions and of its inline functions) and, after
 * including, the S-box step on a register u of S-box inputs in the Min
 * domain (see below):
 *     SM4_INLINE void sbox_y(vec u, vec *y0, vec *y1, vec *y3, int lanes);
 * giving y0, y1, y3 below (the matrices H0, H1, H3 after the instruction's
 * inversion, on every byte), for u holding either one word broadcast to all
 * four (lanes == 0) or four different words (lanes == 1); and
 *     SM4_INLINE vec sbox_plain(vec u);
 * giving the S-box outputs themselves for a broadcast word.  The template
 * then defines x86_tau, x86_ecb and x86_cbc_encrypt.
 *
 * No memory address and no branch here depends on the key, the round keys
 * or the data: a bit matrix on bytes is two 16-entry tables, one per nibble,
 * looked up by PSHUFB inside a register.
 *
 * The SM4 S-box is affine around an inversion in GF(2^8), and the AES
 * field's inversion, which AESENCLAST and GF2P8AFFINEINVQB compute on 16
 * bytes at once, is the same inversion after a change of basis (a field
 * isomorphism).  The rounds therefore work on the words mapped by the bit
 * matrix Min (the "Min domain", Min = the isomorphism after SM4's input
 * affine map): Min is linear and bytewise, so the XORs of a round are the
 * same there, and the next round's input follows from this one's S-box step
 * as
 *     Min L(S(.)) = y0 + rot8(y1) + rot16(y1) + rot24(y3),
 * where Hd is the bit matrix of byte d of L of one byte (after Min and the
 * output affine map), rotN rotates each word left by N bits, and H2 happens
 * to equal H1.  Blocks enter the domain once and leave it once.
 * scripts/derive-sm4-sbox.py derives every matrix and checks it against the
 * S-box of GM/T 0002 for all 256 inputs.
 *
 * Several blocks: four blocks side by side, word k of each in one register,
 * two such groups at a time.  One block (CBC encryption, the one-block
 * calls): each word broadcast to a whole register and the rounds written for
 * latency. */
#ifndef BRIO_GM_SM4_X86_H
#define BRIO_GM_SM4_X86_H

#include <openssl/crypto.h>
#include <string.h>
#include <tmmintrin.h>

typedef __m128i vec;

/* Min's constant, and the nibble tables (low nibble, high nibble) of Min and
 * Min^-1. */
#define SM4_CIN 0x3e
static const unsigned char k_domain[4][16] __attribute__((aligned(16))) = {
    {0x00, 0x8c, 0x30, 0xbc, 0x85, 0x09, 0xb5, 0x39, 0x9f, 0x13, 0xaf, 0x23, 0x1a, 0x96, 0x2a, 0xa6},
    {0x00, 0xdc, 0x2e, 0xf2, 0xc5, 0x19, 0xeb, 0x37, 0x08, 0xd4, 0x26, 0xfa, 0xcd, 0x11, 0xe3, 0x3f},
    {0x00, 0x85, 0xd9, 0x5c, 0x2e, 0xab, 0xf7, 0x72, 0x80, 0x05, 0x59, 0xdc, 0xae, 0x2b, 0x77, 0xf2},
    {0x00, 0x55, 0x57, 0x02, 0x44, 0x11, 0x13, 0x46, 0xaf, 0xfa, 0xf8, 0xad, 0xeb, 0xbe, 0xbc, 0xe9},
};
#define D_MIN k_domain[0]
#define D_MINV k_domain[2]

/* Byte shuffles: each word's bytes reversed (big-endian words), each word
 * rotated left by 8, 16, 24 bits, and AESENCLAST's ShiftRows undone. */
static const unsigned char k_shuf[5][16] __attribute__((aligned(16))) = {
    {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12},
    {3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14},
    {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13},
    {1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12},
    {0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3},
};
enum { S_BSWAP, S_ROT8, S_ROT16, S_ROT24, S_UNSHIFT };

#define LD(p) _mm_load_si128((const vec *)(p))

/* The includer's S-box step, defined after this file. */
SM4_INLINE void sbox_y(vec u, vec *y0, vec *y1, vec *y3, int lanes);
SM4_INLINE vec sbox_plain(vec u);

/* A bit matrix applied to every byte of x by its two nibble tables. */
SM4_INLINE vec nibble_map(vec x, const unsigned char *lo_hi)
{
    const vec m = _mm_set1_epi8(0x0f);
    vec lo = _mm_and_si128(x, m), hi = _mm_and_si128(_mm_srli_epi16(x, 4), m);
    return _mm_xor_si128(_mm_shuffle_epi8(LD(lo_hi), lo), _mm_shuffle_epi8(LD(lo_hi + 16), hi));
}

/* The round keys in the domain, each broadcast to a register, with Min's
 * constant folded in: rkd[i] = Min rk[i] + cin in every word. */
SM4_INLINE void domain_round_keys(const uint32_t *rk, vec rkd[32])
{
    const vec cin = _mm_set1_epi8((char)SM4_CIN);
    int i;

    for (i = 0; i < 32; i += 4) {
        vec r = _mm_xor_si128(nibble_map(_mm_loadu_si128((const vec *)(rk + i)), D_MIN), cin);
        rkd[i] = _mm_shuffle_epi32(r, 0x00);
        rkd[i + 1] = _mm_shuffle_epi32(r, 0x55);
        rkd[i + 2] = _mm_shuffle_epi32(r, 0xaa);
        rkd[i + 3] = _mm_shuffle_epi32(r, 0xff);
    }
}

/* A block's four big-endian words into the domain, word k in lane k. */
SM4_INLINE vec block_in(const unsigned char *p)
{
    return nibble_map(_mm_shuffle_epi8(_mm_loadu_si128((const vec *)p), LD(k_shuf[S_BSWAP])), D_MIN);
}

SM4_INLINE void block_out(unsigned char *p, vec x)
{
    _mm_storeu_si128((vec *)p, _mm_shuffle_epi8(nibble_map(x, D_MINV), LD(k_shuf[S_BSWAP])));
}

/* ---- one block, for latency ---------------------------------------------------
 * With u the S-box input of round i, the input of round i+1 is
 *     x0 + x2 + x3 + rk(i+1) + v,  v = Min L(S(.)) from u,
 * and p = x0 + x2 + x3 + rk(i+1) is ready long before v: the path from one
 * S-box step to the next is the rotations and two XORs.  ONE_TREE pins the
 * partial sums so that the compiler does not put p at the end of the chain
 * of XORs. */
#define ONE_TREE(v) __asm__("" : "+x"(v))

SM4_INLINE vec one_round(vec *x0, vec x2, vec x3, vec u, vec rk_next)
{
    vec p = _mm_xor_si128(_mm_xor_si128(*x0, x2), _mm_xor_si128(x3, rk_next));
    vec y0, y1, y3, r12, r3, py0, pr, next;

    sbox_y(u, &y0, &y1, &y3, 0);
    r12 = _mm_xor_si128(_mm_shuffle_epi8(y1, LD(k_shuf[S_ROT8])),
                        _mm_shuffle_epi8(y1, LD(k_shuf[S_ROT16])));
    r3 = _mm_shuffle_epi8(y3, LD(k_shuf[S_ROT24]));
    ONE_TREE(p);
    py0 = _mm_xor_si128(p, y0);
    ONE_TREE(py0);
    pr = _mm_xor_si128(py0, r3);
    ONE_TREE(pr);
    ONE_TREE(r12);
    next = _mm_xor_si128(pr, r12);
    /* x0 + v, v = next + p */
    *x0 = _mm_xor_si128(*x0, _mm_xor_si128(next, p));
    return next;
}

#define ONE_ROUNDS4(x0, x1, x2, x3, u, rkd, i, rk4)    \
    do {                                               \
        u = one_round(&x0, x2, x3, u, (rkd)[(i) + 1]); \
        u = one_round(&x1, x3, x0, u, (rkd)[(i) + 2]); \
        u = one_round(&x2, x0, x1, u, (rkd)[(i) + 3]); \
        u = one_round(&x3, x1, x2, u, (rk4));          \
    } while (0)

/* 32 rounds on one block in the domain (word k in lane k); the result in
 * the same form, after the reverse transform R. */
SM4_INLINE vec one_block(vec b, const vec rkd[32])
{
    vec x0 = _mm_shuffle_epi32(b, 0x00), x1 = _mm_shuffle_epi32(b, 0x55);
    vec x2 = _mm_shuffle_epi32(b, 0xaa), x3 = _mm_shuffle_epi32(b, 0xff);
    vec u = _mm_xor_si128(_mm_xor_si128(x1, x2), _mm_xor_si128(x3, rkd[0]));
    int i;

    for (i = 0; i < 28; i += 4)
        ONE_ROUNDS4(x0, x1, x2, x3, u, rkd, i, rkd[i + 4]);
    ONE_ROUNDS4(x0, x1, x2, x3, u, rkd, 28, rkd[0]);
    return _mm_unpacklo_epi64(_mm_unpacklo_epi32(x3, x2), _mm_unpacklo_epi32(x1, x0));
}

/* ---- four blocks side by side ------------------------------------------------ */

/* Blocks p[0..3] into the domain, word k of block j in lane j of x[k]. */
SM4_INLINE void four_in(const unsigned char *p, vec x[4])
{
    vec b0 = _mm_shuffle_epi8(_mm_loadu_si128((const vec *)p), LD(k_shuf[S_BSWAP]));
    vec b1 = _mm_shuffle_epi8(_mm_loadu_si128((const vec *)(p + 16)), LD(k_shuf[S_BSWAP]));
    vec b2 = _mm_shuffle_epi8(_mm_loadu_si128((const vec *)(p + 32)), LD(k_shuf[S_BSWAP]));
    vec b3 = _mm_shuffle_epi8(_mm_loadu_si128((const vec *)(p + 48)), LD(k_shuf[S_BSWAP]));
    vec t0 = _mm_unpacklo_epi32(b0, b1), t1 = _mm_unpacklo_epi32(b2, b3);
    vec t2 = _mm_unpackhi_epi32(b0, b1), t3 = _mm_unpackhi_epi32(b2, b3);

    x[0] = nibble_map(_mm_unpacklo_epi64(t0, t1), D_MIN);
    x[1] = nibble_map(_mm_unpackhi_epi64(t0, t1), D_MIN);
    x[2] = nibble_map(_mm_unpacklo_epi64(t2, t3), D_MIN);
    x[3] = nibble_map(_mm_unpackhi_epi64(t2, t3), D_MIN);
}

/* The reverse transform R and the blocks out of the domain. */
SM4_INLINE void four_out(unsigned char *p, const vec x[4])
{
    vec y0 = nibble_map(x[3], D_MINV), y1 = nibble_map(x[2], D_MINV);
    vec y2 = nibble_map(x[1], D_MINV), y3 = nibble_map(x[0], D_MINV);
    vec t0 = _mm_unpacklo_epi32(y0, y1), t1 = _mm_unpacklo_epi32(y2, y3);
    vec t2 = _mm_unpackhi_epi32(y0, y1), t3 = _mm_unpackhi_epi32(y2, y3);

    _mm_storeu_si128((vec *)p, _mm_shuffle_epi8(_mm_unpacklo_epi64(t0, t1), LD(k_shuf[S_BSWAP])));
    _mm_storeu_si128((vec *)(p + 16),
                     _mm_shuffle_epi8(_mm_unpackhi_epi64(t0, t1), LD(k_shuf[S_BSWAP])));
    _mm_storeu_si128((vec *)(p + 32),
                     _mm_shuffle_epi8(_mm_unpacklo_epi64(t2, t3), LD(k_shuf[S_BSWAP])));
    _mm_storeu_si128((vec *)(p + 48),
                     _mm_shuffle_epi8(_mm_unpackhi_epi64(t2, t3), LD(k_shuf[S_BSWAP])));
}

/* x0 ^= T(x1 ^ x2 ^ x3 ^ rk) for four blocks. */
SM4_INLINE void four_round(vec *x0, vec x1, vec x2, vec x3, vec rk)
{
    vec u = _mm_xor_si128(_mm_xor_si128(x1, x2), _mm_xor_si128(x3, rk));
    vec y0, y1, y3;

    sbox_y(u, &y0, &y1, &y3, 1);
    *x0 = _mm_xor_si128(
        _mm_xor_si128(*x0, _mm_xor_si128(y0, _mm_shuffle_epi8(y3, LD(k_shuf[S_ROT24])))),
        _mm_xor_si128(_mm_shuffle_epi8(y1, LD(k_shuf[S_ROT8])),
                      _mm_shuffle_epi8(y1, LD(k_shuf[S_ROT16]))));
}

#define FOUR_ROUNDS4(a, rkd, i)                           \
    do {                                                  \
        four_round(&a[0], a[1], a[2], a[3], (rkd)[i]);     \
        four_round(&a[1], a[2], a[3], a[0], (rkd)[i + 1]); \
        four_round(&a[2], a[3], a[0], a[1], (rkd)[i + 2]); \
        four_round(&a[3], a[0], a[1], a[2], (rkd)[i + 3]); \
    } while (0)

/* Eight blocks, two groups of four whose rounds interleave. */
SM4_INLINE void eight_blocks(const vec rkd[32], const unsigned char *in, unsigned char *out)
{
    vec a[4], b[4];
    int i;

    four_in(in, a);
    four_in(in + 64, b);
    for (i = 0; i < 32; i += 4) {
        FOUR_ROUNDS4(a, rkd, i);
        FOUR_ROUNDS4(b, rkd, i);
    }
    four_out(out, a);
    four_out(out + 64, b);
}

SM4_INLINE void four_blocks(const vec rkd[32], const unsigned char *in, unsigned char *out)
{
    vec a[4];
    int i;

    four_in(in, a);
    for (i = 0; i < 32; i += 4)
        FOUR_ROUNDS4(a, rkd, i);
    four_out(out, a);
}

/* ---- the implementation ------------------------------------------------------- */

SM4_X86 static uint32_t x86_tau(uint32_t a)
{
    vec u = _mm_xor_si128(nibble_map(_mm_set1_epi32((int)a), D_MIN), _mm_set1_epi8((char)SM4_CIN));
    return (uint32_t)_mm_cvtsi128_si32(sbox_plain(u));
}

SM4_X86 static void x86_ecb(const uint32_t *rk, const unsigned char *in, unsigned char *out,
                            size_t nblocks)
{
    vec rkd[32];

    domain_round_keys(rk, rkd);
    if (nblocks == 1) {
        block_out(out, one_block(block_in(in), rkd));
    } else {
        for (; nblocks >= 8; nblocks -= 8, in += 128, out += 128)
            eight_blocks(rkd, in, out);
        if (nblocks >= 4) {
            four_blocks(rkd, in, out);
            nblocks -= 4;
            in += 64;
            out += 64;
        }
        if (nblocks > 0) {
            unsigned char buf[64] __attribute__((aligned(16))) = {0};

            memcpy(buf, in, 16 * nblocks);
            four_blocks(rkd, buf, buf);
            memcpy(out, buf, 16 * nblocks);
            OPENSSL_cleanse(buf, sizeof(buf));
        }
    }
    OPENSSL_cleanse(rkd, sizeof(rkd));
}

/* The chaining value stays in the domain: Min(P + C) = Min P + Min C, so
 * only the plain text enters the domain, off the chain. */
SM4_X86 static void x86_cbc_encrypt(const uint32_t *rk, unsigned char *iv, const unsigned char *in,
                                    unsigned char *out, size_t nblocks)
{
    vec rkd[32], chain;

    domain_round_keys(rk, rkd);
    chain = block_in(iv);
    for (; nblocks > 0; nblocks--, in += 16, out += 16) {
        chain = one_block(_mm_xor_si128(block_in(in), chain), rkd);
        block_out(out, chain);
    }
    block_out(iv, chain);
    OPENSSL_cleanse(rkd, sizeof(rkd));
}

#endif
