/* SM4 in plain C with a bit-sliced S-box: no table lookup and no branch
 * depends on the key, the round keys or the data.
 *
 * The SM4 S-box is affine around an inversion in GF(2^8):
 *     S(x) = A inv(A x + 0xd3) + 0xd3,  inversion modulo x^8+x^7+x^6+x^5+x^4+x^2+1,
 * A the circulant bit matrix with first row 0xa7.  The inversion is computed
 * in the isomorphic tower field GF(((2^2)^2)^2), where it takes a few dozen
 * ANDs and XORs, with the change of basis folded into the two affine maps
 * (scripts/derive-sm4-sbox.py derives and checks the constants below).
 *
 * Bit-sliced: variable i of the circuit holds bit i of up to 64 bytes, one
 * per bit, so one pass of the circuit computes the S-box of 64 bytes, the
 * 16 words of 16 blocks in one round.  A single chain (one block, CBC
 * encryption, the key schedule) uses 4 of those lanes. */
#include <openssl/crypto.h>
#include <string.h>

#include "gm/gm_endian.h"
#include "gm/sm4.h"
#include "gm/sm4_path.h"

/* Rows of the input map T A (T: SM4's field to the tower field) and of the
 * output map A T^-1: output bit i is the parity of row[i] AND the input. */
static const unsigned char k_sm4_in_rows[8] = {0x66, 0x65, 0xdb, 0xe3, 0x57, 0x40, 0x84, 0x7f};
static const unsigned char k_sm4_in_const = 0xed; /* T 0xd3 */
static const unsigned char k_sm4_out_rows[8] = {0xf5, 0x61, 0xc6, 0xf1, 0x7a, 0xda, 0x13, 0x7f};
static const unsigned char k_sm4_out_const = 0xd3;

typedef uint64_t plane;

#define SM4_INLINE static inline __attribute__((always_inline))

/* out = M in + c on bit planes.  The matrix is a constant: unrolled, the
 * masks fold away and each output is a fixed XOR of inputs. */
SM4_INLINE void bs_affine(const unsigned char rows[8], unsigned char c, const plane in[8],
                          plane out[8])
{
    int i, j;

#pragma GCC unroll 8
    for (i = 0; i < 8; i++) {
        plane r = (plane)0 - (plane)((c >> i) & 1);
#pragma GCC unroll 8
        for (j = 0; j < 8; j++)
            r ^= in[j] & ((plane)0 - (plane)((rows[i] >> j) & 1));
        out[i] = r;
    }
}

/* ---- the tower field on bit planes ------------------------------------------
 * GF(4) = GF(2)[W]/(W^2+W+1): h W + l.
 * GF(16) = GF(4)[Z]/(Z^2+Z+W): A Z + B.
 * GF(256) = GF(16)[Y]/(Y^2+Y+W Z): a Y + b.
 * A byte of the tower field is a (bits 7..4) then b (bits 3..0); a nibble is
 * A (bits 3..2) then B; a pair is h then l. */

typedef struct {
    plane h, l;
} gf4;

typedef struct {
    gf4 a, b;
} gf16;

SM4_INLINE gf4 gf4_add(gf4 x, gf4 y)
{
    gf4 r = {x.h ^ y.h, x.l ^ y.l};
    return r;
}

SM4_INLINE gf4 gf4_mul(gf4 x, gf4 y)
{
    plane hh = x.h & y.h, ll = x.l & y.l, m = (x.h ^ x.l) & (y.h ^ y.l);
    gf4 r = {m ^ ll, hh ^ ll};
    return r;
}

/* x^2, which is also x^-1 for x != 0. */
SM4_INLINE gf4 gf4_sq(gf4 x)
{
    gf4 r = {x.h, x.h ^ x.l};
    return r;
}

/* x W */
SM4_INLINE gf4 gf4_mulw(gf4 x)
{
    gf4 r = {x.h ^ x.l, x.h};
    return r;
}

SM4_INLINE gf16 gf16_add(gf16 x, gf16 y)
{
    gf16 r = {gf4_add(x.a, y.a), gf4_add(x.b, y.b)};
    return r;
}

/* (A Z + B)(C Z + D) = ((A+B)(C+D) + BD) Z + (W AC + BD) */
SM4_INLINE gf16 gf16_mul(gf16 x, gf16 y)
{
    gf4 ac = gf4_mul(x.a, y.a), bd = gf4_mul(x.b, y.b);
    gf4 m = gf4_mul(gf4_add(x.a, x.b), gf4_add(y.a, y.b));
    gf16 r = {gf4_add(m, bd), gf4_add(gf4_mulw(ac), bd)};
    return r;
}

/* (A Z + B)^-1 = (A t) Z + (A + B) t, t = (W A^2 + A B + B^2)^-1 */
SM4_INLINE gf16 gf16_inv(gf16 x)
{
    gf4 theta = gf4_add(gf4_add(gf4_mulw(gf4_sq(x.a)), gf4_mul(x.a, x.b)), gf4_sq(x.b));
    gf4 t = gf4_sq(theta);
    gf16 r = {gf4_mul(x.a, t), gf4_mul(gf4_add(x.a, x.b), t)};
    return r;
}

/* x^2 lambda, lambda = W Z: x^2 = C Z + D with C = A^2, D = W A^2 + B^2, and
 * (C Z + D) W Z = W (C + D) Z + W W C, where W W = W + 1. */
SM4_INLINE gf16 gf16_sq_mul_lambda(gf16 x)
{
    gf4 c = gf4_sq(x.a), d = gf4_add(gf4_mulw(c), gf4_sq(x.b));
    gf16 r = {gf4_mulw(gf4_add(c, d)), gf4_add(gf4_mulw(c), c)};
    return r;
}

/* (a Y + b)^-1 = (a d) Y + (a + b) d, d = (lambda a^2 + a b + b^2)^-1; 0 maps to 0. */
SM4_INLINE void gf256_inv(const plane in[8], plane out[8])
{
    gf16 a = {{in[7], in[6]}, {in[5], in[4]}};
    gf16 b = {{in[3], in[2]}, {in[1], in[0]}};
    gf16 sb = {gf4_sq(b.a), gf4_add(gf4_mulw(gf4_sq(b.a)), gf4_sq(b.b))};
    gf16 delta = gf16_add(gf16_add(gf16_sq_mul_lambda(a), gf16_mul(a, b)), sb);
    gf16 d = gf16_inv(delta);
    gf16 ra = gf16_mul(a, d), rb = gf16_mul(gf16_add(a, b), d);

    out[7] = ra.a.h;
    out[6] = ra.a.l;
    out[5] = ra.b.h;
    out[4] = ra.b.l;
    out[3] = rb.a.h;
    out[2] = rb.a.l;
    out[1] = rb.b.h;
    out[0] = rb.b.l;
}

/* The S-box on bit planes, in place. */
SM4_INLINE void bs_sbox(plane p[8])
{
    plane y[8], z[8];

    bs_affine(k_sm4_in_rows, k_sm4_in_const, p, y);
    gf256_inv(y, z);
    bs_affine(k_sm4_out_rows, k_sm4_out_const, z, p);
}

/* ---- bytes to bit planes ----------------------------------------------------- */

/* Transposes the 8x8 bit matrix at each byte position of w[0..7]: afterwards
 * bit c of byte p of w[r] is what bit r of byte p of w[c] was.  Its own
 * inverse. */
SM4_INLINE void bs_transpose(plane w[8])
{
    static const plane mask[3] = {0x0f0f0f0f0f0f0f0fULL, 0x3333333333333333ULL,
                                  0x5555555555555555ULL};
    int s, r;

#pragma GCC unroll 3
    for (s = 0; s < 3; s++) {
        int j = 4 >> s;
#pragma GCC unroll 8
        for (r = 0; r < 8; r++) {
            if (r & j)
                continue;
            plane t = ((w[r] >> j) ^ w[r + j]) & mask[s];
            w[r + j] ^= t;
            w[r] ^= t << j;
        }
    }
}

/* The S-box on each byte of n <= 16 words. */
static void sbox_words(uint32_t *x, size_t n)
{
    plane w[8];
    size_t k;

    memset(w, 0, sizeof(w));
    for (k = 0; k < n; k++)
        w[k >> 1] |= (plane)x[k] << (32 * (k & 1));
    bs_transpose(w);
    bs_sbox(w);
    bs_transpose(w);
    for (k = 0; k < n; k++)
        x[k] = (uint32_t)(w[k >> 1] >> (32 * (k & 1)));
}

/* Transposes the 8x8 bit matrix whose rows are the bytes of x: afterwards
 * bit c of byte r is what bit r of byte c was.  Its own inverse. */
SM4_INLINE plane transpose8(plane x)
{
    plane t;

    t = (x ^ (x >> 7)) & 0x00aa00aa00aa00aaULL;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000cccc0000ccccULL;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000f0f0f0f0ULL;
    x ^= t ^ (t << 28);
    return x;
}

/* The S-box on the bytes of one word: its four bytes as four lanes of
 * planes that are bytes of one 64-bit word (the bits above a plane's byte
 * are ignored). */
static uint32_t portable_tau(uint32_t a)
{
    plane x = transpose8(a), p[8];
    int i;

    for (i = 0; i < 8; i++)
        p[i] = x >> (8 * i);
    bs_sbox(p);
    x = 0;
    for (i = 0; i < 8; i++)
        x |= (p[i] & 0xff) << (8 * i);
    return (uint32_t)transpose8(x);
}

/* ---- blocks ------------------------------------------------------------------ */

/* Blocks that share one pass of the circuit per round. */
#define SM4_LANES 16

/* 32 rounds on n <= SM4_LANES blocks held as words x[word][block]. */
static void crypt_lanes(const uint32_t *rk, uint32_t x[4][SM4_LANES], size_t n)
{
    uint32_t t[SM4_LANES];
    size_t i, k;

    for (i = 0; i < SM4_ROUNDS; i++) {
        uint32_t *x0 = x[i & 3], *x1 = x[(i + 1) & 3], *x2 = x[(i + 2) & 3], *x3 = x[(i + 3) & 3];

        for (k = 0; k < n; k++)
            t[k] = x1[k] ^ x2[k] ^ x3[k] ^ rk[i];
        if (n == 1)
            t[0] = portable_tau(t[0]);
        else
            sbox_words(t, n);
        for (k = 0; k < n; k++)
            x0[k] ^= gm_sm4_l(t[k]);
    }
    OPENSSL_cleanse(t, sizeof(t));
}

static void portable_ecb(const uint32_t *rk, const unsigned char *in, unsigned char *out,
                         size_t nblocks)
{
    uint32_t x[4][SM4_LANES];

    while (nblocks > 0) {
        size_t n = nblocks < SM4_LANES ? nblocks : SM4_LANES, k;
        int j;

        for (k = 0; k < n; k++)
            for (j = 0; j < 4; j++)
                x[j][k] = gm_load_be32(in + 16 * k + 4 * j);
        crypt_lanes(rk, x, n);
        /* the reverse transform R: X35, X34, X33, X32 */
        for (k = 0; k < n; k++)
            for (j = 0; j < 4; j++)
                gm_store_be32(out + 16 * k + 4 * j, x[3 - j][k]);
        in += 16 * n;
        out += 16 * n;
        nblocks -= n;
    }
    OPENSSL_cleanse(x, sizeof(x));
}

static void portable_cbc_encrypt(const uint32_t *rk, unsigned char *iv, const unsigned char *in,
                                 unsigned char *out, size_t nblocks)
{
    uint32_t x[4][SM4_LANES], chain[4];
    int j;

    for (j = 0; j < 4; j++)
        chain[j] = gm_load_be32(iv + 4 * j);
    for (; nblocks > 0; nblocks--, in += 16, out += 16) {
        for (j = 0; j < 4; j++)
            x[j][0] = gm_load_be32(in + 4 * j) ^ chain[j];
        crypt_lanes(rk, x, 1);
        for (j = 0; j < 4; j++) {
            chain[j] = x[3 - j][0];
            gm_store_be32(out + 4 * j, chain[j]);
        }
    }
    for (j = 0; j < 4; j++)
        gm_store_be32(iv + 4 * j, chain[j]);
    OPENSSL_cleanse(x, sizeof(x));
}

const struct gm_sm4_path gm_sm4_portable = {portable_tau, portable_ecb, portable_cbc_encrypt};
