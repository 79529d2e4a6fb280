/* SM4 on x86-64 with GFNI: the S-box through GF2P8AFFINEINVQB.
 *
 * GF2P8AFFINEINVQB computes M inv(u) + c on 16 bytes, inv the AES field's
 * inversion and M a bit matrix given as a 64-bit word (row i in byte 7 - i),
 * so one instruction gives the S-box together with a matrix after it, and
 * there is no ShiftRows to undo.  In the Min domain of gm/sm4_x86.h,
 *     S = Mg inv(u) + 0xd3,  y0 = Hg0 inv(u) + kg,  y1 = Hg1 inv(u),  y3 = Hg3 inv(u)
 * (scripts/derive-sm4-sbox.py derives the matrices).  The CBC encryption
 * chain, one block at a time, is where this counts: the S-box step is one
 * instruction deep instead of the AES instruction and two table steps. */
#include "gm/sm4_path.h"

#if GM_SM4_HAVE_AESNI

#include <cpuid.h>
#include <immintrin.h>

#define SM4_X86 __attribute__((target("gfni,ssse3")))
#define SM4_INLINE static inline __attribute__((always_inline, target("gfni,ssse3")))

#include "gm/sm4_x86.h"

#define SM4_MG 0xf3ab34a974a6b589ULL
#define SM4_HG0 0x040db891e9a481b7ULL
#define SM4_HG1 0x2c020425162040adULL
#define SM4_HG3 0x280fbcb4ff84c11aULL
#define SM4_KG 0x63
#define SM4_COUT 0xd3

SM4_INLINE void sbox_y(vec u, vec *y0, vec *y1, vec *y3, int lanes)
{
    (void)lanes;
    *y0 = _mm_gf2p8affineinv_epi64_epi8(u, _mm_set1_epi64x((long long)SM4_HG0), SM4_KG);
    *y1 = _mm_gf2p8affineinv_epi64_epi8(u, _mm_set1_epi64x((long long)SM4_HG1), 0);
    *y3 = _mm_gf2p8affineinv_epi64_epi8(u, _mm_set1_epi64x((long long)SM4_HG3), 0);
}

SM4_INLINE vec sbox_plain(vec u)
{
    return _mm_gf2p8affineinv_epi64_epi8(u, _mm_set1_epi64x((long long)SM4_MG), SM4_COUT);
}

int gm_sm4_gfni_supported(void)
{
    unsigned int eax, ebx, ecx, edx;

    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || (ecx & bit_SSSE3) == 0)
        return 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return 0;
    return (ecx & bit_GFNI) != 0;
}

const struct gm_sm4_path gm_sm4_gfni = {x86_tau, x86_ecb, x86_cbc_encrypt};

#endif
