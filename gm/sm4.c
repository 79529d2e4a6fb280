/* SM4 block cipher, GM/T 0002-2012.
 *
 * No memory address and no branch here depends on the key, the round keys
 * or the data: a table lookup at a secret index lets a program that shares
 * the machine's caches time its own memory accesses and recover the key.
 * The S-box is therefore computed, never looked up: through the GFNI or the
 * AES instruction on x86-64 CPUs that have one (gm/sm4_gfni.c,
 * gm/sm4_aesni.c), as a bit-sliced circuit everywhere else
 * (gm/sm4_portable.c).  The implementation is chosen
 * once, at the first call, from what the CPU reports; this file holds the
 * key schedule, the transforms and the modes, which are the same for all. */
#include "gm/sm4.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <string.h>

#include "gm/gm_endian.h"
#include "gm/sm4_path.h"
#include "gm/sm4_test_seam.h"

static const uint32_t k_sm4_ck[32] = {
    0x00070e15, 0x1c232a31, 0x383f464d, 0x545b6269, 0x70777e85, 0x8c939aa1, 0xa8afb6bd, 0xc4cbd2d9,
    0xe0e7eef5, 0xfc030a11, 0x181f262d, 0x343b4249, 0x50575e65, 0x6c737a81, 0x888f969d, 0xa4abb2b9,
    0xc0c7ced5, 0xdce3eaf1, 0xf8ff060d, 0x141b2229, 0x30373e45, 0x4c535a61, 0x686f767d, 0x848b9299,
    0xa0a7aeb5, 0xbcc3cad1, 0xd8dfe6ed, 0xf4fb0209, 0x10171e25, 0x2c333a41, 0x484f565d, 0x646b7279,
};

static const uint32_t k_sm4_fk[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

/* ---- implementation choice ------------------------------------------------- */

static pthread_once_t g_sm4_once = PTHREAD_ONCE_INIT;
static const struct gm_sm4_path *g_sm4_path = &gm_sm4_portable;

/* The fastest the CPU has: GFNI, then AES-NI, then plain C. */
static void sm4_choose(void)
{
#if GM_SM4_HAVE_AESNI
    if (gm_sm4_gfni_supported())
        g_sm4_path = &gm_sm4_gfni;
    else if (gm_sm4_aesni_supported())
        g_sm4_path = &gm_sm4_aesni;
#endif
}

static inline const struct gm_sm4_path *sm4_path(void)
{
    pthread_once(&g_sm4_once, sm4_choose);
    return g_sm4_path;
}

int gm_sm4_use_impl(int impl)
{
    pthread_once(&g_sm4_once, sm4_choose);
    switch (impl) {
    case GM_SM4_IMPL_PORTABLE:
        g_sm4_path = &gm_sm4_portable;
        return 1;
#if GM_SM4_HAVE_AESNI
    case GM_SM4_IMPL_AESNI:
        if (!gm_sm4_aesni_supported())
            return 0;
        g_sm4_path = &gm_sm4_aesni;
        return 1;
    case GM_SM4_IMPL_GFNI:
        if (!gm_sm4_gfni_supported())
            return 0;
        g_sm4_path = &gm_sm4_gfni;
        return 1;
#endif
    default:
        return 0;
    }
}

int gm_sm4_current_impl(void)
{
#if GM_SM4_HAVE_AESNI
    if (sm4_path() == &gm_sm4_aesni)
        return GM_SM4_IMPL_AESNI;
    if (sm4_path() == &gm_sm4_gfni)
        return GM_SM4_IMPL_GFNI;
#endif
    return GM_SM4_IMPL_PORTABLE;
}

const char *gm_sm4_impl_name(int impl)
{
    switch (impl) {
    case GM_SM4_IMPL_PORTABLE: return "portable";
    case GM_SM4_IMPL_AESNI: return "aesni";
    case GM_SM4_IMPL_GFNI: return "gfni";
    default: return "unknown";
    }
}

/* ---- transforms ------------------------------------------------------------ */

int _SM4_NLTransform(uint32_t in, uint32_t *out)
{
    *out = sm4_path()->tau(in);
    return 1;
}

int _SM4_LTransform(uint32_t in, uint32_t *out)
{
    *out = gm_sm4_l(in);
    return 1;
}

int _SM4_LDashTransform(uint32_t in, uint32_t *out)
{
    *out = gm_sm4_ldash(in);
    return 1;
}

int _SM4_TTransform(uint32_t in, uint32_t *out)
{
    *out = gm_sm4_l(sm4_path()->tau(in));
    return 1;
}

int _SM4_TDashTransform(uint32_t in, uint32_t *out)
{
    *out = gm_sm4_ldash(sm4_path()->tau(in));
    return 1;
}

int _SM4_FTransform(uint32_t x0, uint32_t x1, uint32_t x2, uint32_t x3, uint32_t rk, uint32_t *out)
{
    *out = x0 ^ gm_sm4_l(sm4_path()->tau(x1 ^ x2 ^ x3 ^ rk));
    return 1;
}

/* ---- key schedule ---------------------------------------------------------- */

int _SM4_ExtendKey(const uint32_t *mk, uint32_t *rk)
{
    uint32_t (*tau)(uint32_t) = sm4_path()->tau;
    uint32_t k[4];
    int i;

    for (i = 0; i < 4; i++)
        k[i] = mk[i] ^ k_sm4_fk[i];
    for (i = 0; i < SM4_ROUNDS; i++) {
        uint32_t next = k[i & 3] ^ gm_sm4_ldash(tau(k[(i + 1) & 3] ^ k[(i + 2) & 3]
                                                    ^ k[(i + 3) & 3] ^ k_sm4_ck[i]));
        k[i & 3] = next;
        rk[i] = next;
    }
    OPENSSL_cleanse(k, sizeof(k));
    return 1;
}

int _SM4_InvertRoundKey(uint32_t *rk)
{
    int i;

    for (i = 0; i < SM4_ROUNDS / 2; i++) {
        uint32_t t = rk[i];
        rk[i] = rk[SM4_ROUNDS - 1 - i];
        rk[SM4_ROUNDS - 1 - i] = t;
    }
    return 1;
}

int gm_sm4_set_key(const unsigned char *key, uint32_t *rk, int enc)
{
    uint32_t mk[4];
    int i;

    if (key == NULL || rk == NULL)
        return 0;
    for (i = 0; i < 4; i++)
        mk[i] = gm_load_be32(key + 4 * i);
    _SM4_ExtendKey(mk, rk);
    OPENSSL_cleanse(mk, sizeof(mk));
    if (!enc)
        _SM4_InvertRoundKey(rk);
    return 1;
}

/* ---- blocks ---------------------------------------------------------------- */

static inline void words_to_bytes(const uint32_t *w, unsigned char *b)
{
    int i;

    for (i = 0; i < 4; i++)
        gm_store_be32(b + 4 * i, w[i]);
}

static inline void bytes_to_words(const unsigned char *b, uint32_t *w)
{
    int i;

    for (i = 0; i < 4; i++)
        w[i] = gm_load_be32(b + 4 * i);
}

static inline void xor16(unsigned char *out, const unsigned char *a, const unsigned char *b)
{
    uint64_t x[2], y[2];

    memcpy(x, a, 16);
    memcpy(y, b, 16);
    x[0] ^= y[0];
    x[1] ^= y[1];
    memcpy(out, x, 16);
}

int _SM4_CipherPlaintextTransform(const uint32_t *in, const uint32_t *rk, uint32_t *out)
{
    unsigned char block[16];

    words_to_bytes(in, block);
    sm4_path()->ecb(rk, block, block, 1);
    bytes_to_words(block, out);
    OPENSSL_cleanse(block, sizeof(block));
    return 1;
}

int _SM4_cbc_encrypt(const uint32_t *in, const uint32_t *rk, uint32_t *iv, uint32_t *out, int enc)
{
    unsigned char block[16], chain[16];

    words_to_bytes(in, block);
    words_to_bytes(iv, chain);
    SM4_cbc_encrypt(block, rk, chain, block, enc);
    bytes_to_words(block, out);
    bytes_to_words(chain, iv);
    OPENSSL_cleanse(block, sizeof(block));
    return 1;
}

int SM4_cbc_encrypt(const unsigned char *in, const uint32_t *rk, unsigned char *iv,
                    unsigned char *out, int enc)
{
    gm_sm4_cbc_blocks(rk, iv, in, out, 1, enc);
    return 1;
}

void gm_sm4_ecb_blocks(const uint32_t *rk, const unsigned char *in, unsigned char *out,
                       size_t nblocks)
{
    if (nblocks > 0)
        sm4_path()->ecb(rk, in, out, nblocks);
}

/* Blocks decrypted per call of the implementation in CBC decryption. */
#define SM4_CBC_DEC_CHUNK 64

void gm_sm4_cbc_blocks(const uint32_t *rk, unsigned char *iv, const unsigned char *in,
                       unsigned char *out, size_t nblocks, int enc)
{
    const struct gm_sm4_path *path = sm4_path();
    unsigned char pt[16 * SM4_CBC_DEC_CHUNK];

    if (nblocks == 0)
        return;
    if (enc) {
        path->cbc_encrypt(rk, iv, in, out, nblocks);
        return;
    }
    /* Decryption: each block of plain text is D(C[i]) xor C[i-1], so the
     * blocks are deciphered together and the chaining applied after.  Going
     * back from the last block of a chunk, C[i-1] is still unwritten when
     * out is the same buffer as in. */
    while (nblocks > 0) {
        size_t n = nblocks < SM4_CBC_DEC_CHUNK ? nblocks : SM4_CBC_DEC_CHUNK, i;
        unsigned char last[16];

        memcpy(last, in + 16 * (n - 1), 16);
        path->ecb(rk, in, pt, n);
        for (i = n - 1; i > 0; i--)
            xor16(out + 16 * i, pt + 16 * i, in + 16 * (i - 1));
        xor16(out, pt, iv);
        memcpy(iv, last, 16);
        in += 16 * n;
        out += 16 * n;
        nblocks -= n;
    }
    OPENSSL_cleanse(pt, sizeof(pt));
}
