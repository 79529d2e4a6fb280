/* Test seam of SM4 (internal; not exported from the middleware).
 *
 * SM4 picks its implementation once, by what the CPU has.  Tests make every
 * SM4 call use each implementation in turn, so that all of them run on one
 * machine.  Not for use outside tests: the choice is not synchronised with
 * calls running in other threads. */
#ifndef BRIO_GM_SM4_TEST_SEAM_H
#define BRIO_GM_SM4_TEST_SEAM_H

#ifdef __cplusplus
extern "C" {
#endif

enum gm_sm4_impl {
    GM_SM4_IMPL_PORTABLE = 0, /* bit-sliced S-box in plain C */
    GM_SM4_IMPL_AESNI = 1,    /* S-box through the AES instruction (x86-64) */
    GM_SM4_IMPL_GFNI = 2,     /* S-box through the GFNI instruction (x86-64) */
    GM_SM4_IMPL_COUNT = 3
};

/* Makes every SM4 call use impl: 1, or 0 (nothing changed) when this build
 * or this CPU does not have it. */
int gm_sm4_use_impl(int impl);
/* The implementation the calls use now. */
int gm_sm4_current_impl(void);
/* "portable", "aesni", "gfni". */
const char *gm_sm4_impl_name(int impl);

#ifdef __cplusplus
}
#endif
#endif
