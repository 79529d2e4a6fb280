/* SM4 on x86-64 with AES-NI and SSSE3: the S-box through AESENCLAST.
 *
 * AESENCLAST computes the AES S-box, SB(z) = Aaes inv(z) + 0x63 with inv the
 * AES field's inversion, on 16 bytes, after ShiftRows, which moves bytes
 * between the words: a shuffle before it undoes that where the words differ
 * (a word broadcast to all four is left as it is).  In the Min domain of
 * gm/sm4_x86.h, with a = SB(u),
 *     S = Mout a + cout,  y0 = H0 a + k,  y1 = H1 a,  y3 = H3 a,
 * each matrix applied by its two nibble tables (scripts/derive-sm4-sbox.py
 * derives them). */
#include "gm/sm4_path.h"

#if GM_SM4_HAVE_AESNI

#include <cpuid.h>
#include <wmmintrin.h>

#define SM4_X86 __attribute__((target("aes,ssse3")))
#define SM4_INLINE static inline __attribute__((always_inline, target("aes,ssse3")))

#include "gm/sm4_x86.h"

/* Nibble tables (low nibble, high nibble) of Mout (cout in the low table),
 * H0 (k in the low table), H1 and H3. */
static const unsigned char k_aes_tab[8][16] __attribute__((aligned(16))) = {
    {0x6c, 0xd4, 0xa6, 0x1e, 0x52, 0xea, 0x98, 0x20, 0x0b, 0xb3, 0xc1, 0x79, 0x35, 0x8d, 0xff, 0x47},
    {0x00, 0xe0, 0x50, 0xb0, 0x9d, 0x7d, 0xcd, 0x2d, 0xc0, 0x20, 0x90, 0x70, 0x5d, 0xbd, 0x0d, 0xed},
    {0x76, 0xf0, 0xa5, 0x23, 0x0e, 0x88, 0xdd, 0x5b, 0x6a, 0xec, 0xb9, 0x3f, 0x12, 0x94, 0xc1, 0x47},
    {0x00, 0xeb, 0xdc, 0x37, 0xf0, 0x1b, 0x2c, 0xc7, 0xcd, 0x26, 0x11, 0xfa, 0x3d, 0xd6, 0xe1, 0x0a},
    {0x00, 0xd3, 0x0d, 0xde, 0xa0, 0x73, 0xad, 0x7e, 0x42, 0x91, 0x4f, 0x9c, 0xe2, 0x31, 0xef, 0x3c},
    {0x00, 0xb4, 0x49, 0xfd, 0x82, 0x36, 0xcb, 0x7f, 0xbc, 0x08, 0xf5, 0x41, 0x3e, 0x8a, 0x77, 0xc3},
    {0x00, 0x55, 0xde, 0x8b, 0xd8, 0x8d, 0x06, 0x53, 0x5e, 0x0b, 0x80, 0xd5, 0x86, 0xd3, 0x58, 0x0d},
    {0x00, 0x5f, 0x95, 0xca, 0x72, 0x2d, 0xe7, 0xb8, 0x71, 0x2e, 0xe4, 0xbb, 0x03, 0x5c, 0x96, 0xc9},
};
enum { A_MOUT = 0, A_H0 = 2, A_H1 = 4, A_H3 = 6 };

SM4_INLINE void sbox_y(vec u, vec *y0, vec *y1, vec *y3, int lanes)
{
    vec a;

    if (lanes)
        u = _mm_shuffle_epi8(u, LD(k_shuf[S_UNSHIFT]));
    a = _mm_aesenclast_si128(u, _mm_setzero_si128());
    *y0 = nibble_map(a, k_aes_tab[A_H0]);
    *y1 = nibble_map(a, k_aes_tab[A_H1]);
    *y3 = nibble_map(a, k_aes_tab[A_H3]);
}

SM4_INLINE vec sbox_plain(vec u)
{
    return nibble_map(_mm_aesenclast_si128(u, _mm_setzero_si128()), k_aes_tab[A_MOUT]);
}

int gm_sm4_aesni_supported(void)
{
    unsigned int eax, ebx, ecx, edx;

    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return 0;
    return (ecx & bit_AES) != 0 && (ecx & bit_SSSE3) != 0;
}

const struct gm_sm4_path gm_sm4_aesni = {x86_tau, x86_ecb, x86_cbc_encrypt};

#endif
