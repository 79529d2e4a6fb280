/* SM4 under valgrind's memcheck with the key and the data as secrets.
 *
 * The key words and the plain text are marked undefined; memcheck then
 * reports every conditional jump and every memory address computed from
 * them ("Conditional jump or move depends on uninitialised value(s)", "Use
 * of uninitialised value of size 8").  A cipher whose addresses and branches
 * never depend on the key, the round keys or the data reports none.  The
 * program runs the key schedule, one CBC block each way and the bulk ECB and
 * CBC calls on each implementation this CPU can take that valgrind can run
 * (all but the GFNI one); ctest runs it under
 * memcheck with --error-exitcode, so every report fails the test.  The
 * results are compared with nothing here (the unit tests do that): that
 * would itself be a use of the secrets.  They are only checked to be still
 * secret, which shows the marking reached them. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "gm/sm4.h"
#include "gm/sm4_test_seam.h"

#if defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define SECRET(p, n) VALGRIND_MAKE_MEM_UNDEFINED((p), (n))
#endif
#endif
#ifndef SECRET
/* Without the client requests the secrets come from memory that was never
 * written, which memcheck treats as undefined all the same. */
#include <stdlib.h>
#define SECRET_FROM_FRESH_MEMORY 1
#endif

#define NBLOCKS 37 /* several whole groups of blocks and a tail */

struct secrets {
    uint32_t mk[4];
    unsigned char key[16];
    unsigned char data[16 * NBLOCKS];
};

static struct secrets *make_secrets(void)
{
#ifdef SECRET_FROM_FRESH_MEMORY
    return malloc(sizeof(struct secrets));
#else
    static struct secrets s;
    unsigned i;

    for (i = 0; i < sizeof(s); i++)
        ((unsigned char *)&s)[i] = (unsigned char)(i * 131 + 7);
    SECRET(&s, sizeof(s));
    return &s;
#endif
}

/* The results must still count as secret: were the secrets lost on the way
 * (an instruction whose result memcheck takes as defined), the check would
 * see nothing.  Read without a report; 1 also where the client requests are
 * not there or the program runs outside valgrind. */
static int still_secret(const unsigned char *p, size_t n)
{
#ifdef SECRET
    unsigned char vbits[16 * NBLOCKS];
    size_t i;

    if (n > sizeof(vbits) || VALGRIND_GET_VBITS(p, vbits, n) != 1)
        return 1;
    for (i = 0; i < n; i++)
        if (vbits[i] != 0xff)
            return 0;
#else
    (void)p;
    (void)n;
#endif
    return 1;
}

static int run(const struct secrets *s)
{
    int ok = 1;

    uint32_t rk[SM4_ROUNDS], rk_dec[SM4_ROUNDS];
    unsigned char iv[16] = {0}, block[16], out[16 * NBLOCKS];

    _SM4_ExtendKey(s->mk, rk);
    memcpy(rk_dec, rk, sizeof(rk));
    _SM4_InvertRoundKey(rk_dec);
    SM4_cbc_encrypt(s->data, rk, iv, block, 1);
    ok &= still_secret(block, sizeof(block));
    SM4_cbc_encrypt(s->data, rk_dec, iv, block, 0);
    ok &= still_secret(block, sizeof(block));

    gm_sm4_set_key(s->key, rk, 1);
    gm_sm4_set_key(s->key, rk_dec, 0);
    gm_sm4_ecb_blocks(rk, s->data, out, NBLOCKS);
    ok &= still_secret(out, sizeof(out));
    gm_sm4_ecb_blocks(rk_dec, s->data, out, NBLOCKS);
    ok &= still_secret(out, sizeof(out));
    gm_sm4_cbc_blocks(rk, iv, s->data, out, NBLOCKS, 1);
    ok &= still_secret(out, sizeof(out));
    gm_sm4_cbc_blocks(rk_dec, iv, s->data, out, NBLOCKS, 0);
    ok &= still_secret(out, sizeof(out));
    return ok;
}

int main(void)
{
    struct secrets *s = make_secrets();
    int impl, ran = 0;

    if (s == NULL)
        return 2;
    for (impl = 0; impl < GM_SM4_IMPL_COUNT; impl++) {
        if (impl == GM_SM4_IMPL_GFNI) {
            /* valgrind (3.19) stops at the first GFNI instruction */
            printf("SM4 %s: not run, valgrind does not decode GFNI\n", gm_sm4_impl_name(impl));
            continue;
        }
        if (!gm_sm4_use_impl(impl)) {
            printf("SM4 %s: not on this CPU\n", gm_sm4_impl_name(impl));
            continue;
        }
        if (!run(s)) {
            printf("SM4 %s: a result no longer counts as secret\n", gm_sm4_impl_name(impl));
            return 1;
        }
        printf("SM4 %s: ran with secret key and data\n", gm_sm4_impl_name(impl));
        ran++;
    }
    return ran > 0 ? 0 : 1;
}
