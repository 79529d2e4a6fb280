// SM4: the GM/T 0002 examples, the S-box, the CBC block step, and OpenSSL
// 3.0's SM4 as the oracle for ECB and CBC on random keys and lengths; every
// case on each implementation the CPU dispatch can choose (a case skips an
// implementation this CPU does not have).
#include "gm/gm_endian.h"
#include "gm/sm4.h"
#include "gm/sm4_test_seam.h"
#include "gm/tests/gm_test_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

using namespace gmtest;

namespace {

// Hex of the 16 bytes that the standard's examples use both as the key and as the first plain
// text; the first example decrypts back to it and compares with ToHex, so the hex here must be in
// the case ToHex writes.
const char kKey[] = "0123456789abcdeffedcba9876543210";

// The S-box as GM/T 0002 prints it: the cipher computes it without a table,
// so each implementation's S-box is checked against this one.
const unsigned char kSm4Sbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

// Runs one OpenSSL EVP cipher over in as the reference result. An empty iv selects the ECB call,
// where OpenSSL takes no IV. A failing step is reported by EXPECT and does not stop the test, so
// the caller's comparison fails afterwards instead.
Bytes OpenSslSm4(const EVP_CIPHER *cipher, const Bytes &key, const Bytes &iv, const Bytes &in,
                 int enc)
{
    // EVP_CipherUpdate may write up to one block more than it reads, so out gets that room and is
    // cut to the bytes actually written at the end.
    Bytes out(in.size() + 16);
    int len = 0, fin = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc));
    // Padding off: every input here is whole blocks, and with padding encryption would add a block
    // and decryption would check and strip one.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(1, EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())));
    EXPECT_EQ(1, EVP_CipherFinal_ex(ctx, out.data() + len, &fin));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(len + fin);
    return out;
}

// Makes SM4 use one implementation for the length of a test.
class ImplScope {
public:
    // The current implementation is read before switching, so the destructor puts it back even
    // when gm_sm4_use_impl refused impl and changed nothing.
    explicit ImplScope(int impl) : saved_(gm_sm4_current_impl()), ok_(gm_sm4_use_impl(impl) == 1) {}
    ~ImplScope() { gm_sm4_use_impl(saved_); }
    bool ok() const { return ok_; }

private:
    int saved_;
    bool ok_;
};

// Declares the scope as a local of the test body, so the implementation holds until the test
// returns; GTEST_SKIP returns from the test, and the caller's semicolon ends the streamed message.
// Only one use per block, as it names a variable scope.
#define USE_IMPL(impl)                                                            \
    ImplScope scope(impl);                                                        \
    if (!scope.ok())                                                              \
        GTEST_SKIP() << "no " << gm_sm4_impl_name(impl) << " SM4 on this CPU or build"

std::string ImplName(int impl) { return gm_sm4_impl_name(impl); }

class Sm4Impl : public ::testing::TestWithParam<int> {};

TEST_P(Sm4Impl, SboxEqualsTheStandardTableForEveryByteInEveryPosition)
{
    USE_IMPL(GetParam());
    // 1024 inputs in all. With x = 1 and pos = 0, other = 0x9e3779b9 with its low byte cleared =
    // 0x9e377900 and in = 0x9e377901; all four output bytes are checked, so the varying neighbours
    // are tested as well.
    for (int x = 0; x < 256; x++) {
        for (int pos = 0; pos < 4; pos++) {
            // the other three bytes vary too, so a byte's result does not
            // depend on its neighbours
            uint32_t other = (x * 0x9e3779b9u) & ~(0xffu << (8 * pos));
            uint32_t in = other | uint32_t(x) << (8 * pos), out = 0;
            ASSERT_EQ(1, _SM4_NLTransform(in, &out));
            for (int b = 0; b < 4; b++)
                ASSERT_EQ(kSm4Sbox[(in >> (8 * b)) & 0xff], (out >> (8 * b)) & 0xff)
                    << "input " << std::hex << in << " byte " << b;
        }
    }
}

TEST_P(Sm4Impl, FirstExampleEncryptsAsOneCbcBlockWithZeroChaining)
{
    USE_IMPL(GetParam());
    // With the key as plain text and a zero IV, one CBC block equals one ECB block, and the call
    // leaves the cipher text in iv as the next chaining value.
    Bytes key = FromHex(kKey), iv(16, 0), out(16);
    uint32_t rk[32];
    ASSERT_EQ(1, gm_sm4_set_key(key.data(), rk, 1));
    ASSERT_EQ(1, SM4_cbc_encrypt(key.data(), rk, iv.data(), out.data(), 1));
    EXPECT_EQ("681edf34d206965e86b3e94f536e4246", ToHex(out));
    EXPECT_EQ(ToHex(out), ToHex(iv));  // the chaining value is the cipher text

    // Inverting the schedule in place turns the same CBC call into decryption; the zero chaining
    // value makes it a plain block decryption.
    _SM4_InvertRoundKey(rk);
    Bytes back(16), zero(16, 0);
    ASSERT_EQ(1, SM4_cbc_encrypt(out.data(), rk, zero.data(), back.data(), 0));
    EXPECT_EQ(kKey, ToHex(back));
}

TEST_P(Sm4Impl, SecondExampleEncryptsAMillionTimes)
{
    USE_IMPL(GetParam());
    Bytes key = FromHex(kKey), block = key;
    uint32_t rk[32];
    gm_sm4_set_key(key.data(), rk, 1);
    // One block per call, in place: this is the single-block path of each implementation, one
    // million times in a row.
    for (int i = 0; i < 1000000; i++)
        gm_sm4_ecb_blocks(rk, block.data(), block.data(), 1);
    EXPECT_EQ("595298c7c6fd271f0402f804c33d3f66", ToHex(block));
}

TEST_P(Sm4Impl, TransformsEqualTheirDefinitions)
{
    USE_IMPL(GetParam());
    for (int i = 0; i < 2000; i++) {
        // 20 random bytes give five big-endian words: x, then x0, x1, x2 and rk.
        Bytes r = Random(20);
        auto word = [&](int at) { return gm_load_be32(r.data() + at); };
        uint32_t x = word(0), tau, l, t, tdash, ldash, f;
        _SM4_NLTransform(x, &tau);
        _SM4_LTransform(tau, &l);
        _SM4_TTransform(x, &t);
        _SM4_LDashTransform(tau, &ldash);
        _SM4_TDashTransform(x, &tdash);
        // T must equal L after tau, and the key schedule's T' must equal L' after tau.
        ASSERT_EQ(l, t);
        ASSERT_EQ(ldash, tdash);
        // F(x0, x1, x2, x3, rk) = x0 ^ T(x1 ^ x2 ^ x3 ^ rk)
        uint32_t x0 = word(4), x1 = word(8), x2 = word(12), rk = word(16);
        _SM4_FTransform(x0, x1, x2, x, rk, &f);
        _SM4_TTransform(x1 ^ x2 ^ x ^ rk, &t);
        ASSERT_EQ(x0 ^ t, f);
    }
}

TEST_P(Sm4Impl, WordCallsEqualTheByteCalls)
{
    USE_IMPL(GetParam());
    Bytes key = Random(16), iv = Random(16), data = Random(16);
    auto words = [](const Bytes &b) {
        std::vector<uint32_t> w(4);
        for (int i = 0; i < 4; i++)
            w[i] = gm_load_be32(b.data() + 4 * i);
        return w;
    };
    auto bytes = [](const std::vector<uint32_t> &w) {
        Bytes b(16);
        for (int i = 0; i < 4; i++)
            gm_store_be32(b.data() + 4 * i, w[i]);
        return b;
    };
    uint32_t rk[32];
    std::vector<uint32_t> mk = words(key), out(4);
    ASSERT_EQ(1, _SM4_ExtendKey(mk.data(), rk));
    // The word calls take and give big-endian words, so the bytes helper turns the result back
    // into OpenSSL's byte order for the comparison.
    ASSERT_EQ(1, _SM4_CipherPlaintextTransform(words(data).data(), rk, out.data()));
    EXPECT_EQ(ToHex(OpenSslSm4(EVP_sm4_ecb(), key, Bytes(), data, 1)), ToHex(bytes(out)));

    for (int enc : {1, 0}) {
        uint32_t sched[32];
        std::copy(rk, rk + 32, sched);
        if (!enc) _SM4_InvertRoundKey(sched);
        std::vector<uint32_t> chain = words(iv);
        ASSERT_EQ(1, _SM4_cbc_encrypt(words(data).data(), sched, chain.data(), out.data(), enc));
        Bytes want = OpenSslSm4(EVP_sm4_cbc(), key, iv, data, enc);
        EXPECT_EQ(ToHex(want), ToHex(bytes(out))) << "enc " << enc;
        // After either direction the chaining value is the last cipher text block: the output when
        // encrypting, the input data when decrypting.
        EXPECT_EQ(ToHex(enc ? want : data), ToHex(bytes(chain))) << "enc " << enc;
    }
}

TEST_P(Sm4Impl, TwoOneBlockCallsEqualOneTwoBlockEncryptionInPlace)
{
    USE_IMPL(GetParam());
    Bytes key = Random(16), iv = Random(16), data = Random(32);
    Bytes want = OpenSslSm4(EVP_sm4_cbc(), key, iv, data, 1);
    uint32_t rk[32];
    gm_sm4_set_key(key.data(), rk, 1);
    Bytes chain = iv, buf = data;
    // The chain buffer carries over from the first call to the second, so two one-block calls must
    // give the same bytes as OpenSSL's single two-block CBC encryption.
    SM4_cbc_encrypt(buf.data(), rk, chain.data(), buf.data(), 1);
    SM4_cbc_encrypt(buf.data() + 16, rk, chain.data(), buf.data() + 16, 1);
    EXPECT_EQ(ToHex(want), ToHex(buf));

    gm_sm4_set_key(key.data(), rk, 0);
    chain = iv;
    SM4_cbc_encrypt(buf.data(), rk, chain.data(), buf.data(), 0);
    SM4_cbc_encrypt(buf.data() + 16, rk, chain.data(), buf.data() + 16, 0);
    EXPECT_EQ(ToHex(data), ToHex(buf));
    // After decryption the chain holds the second cipher text block, which is the last 32 hex
    // digits of want.
    EXPECT_EQ(ToHex(want).substr(32), ToHex(chain));
}

// One instance per value 0 to GM_SM4_IMPL_COUNT - 1, named by gm_sm4_impl_name; an implementation
// this CPU or build lacks skips inside the test.
INSTANTIATE_TEST_SUITE_P(Impls, Sm4Impl, ::testing::Range(0, int(GM_SM4_IMPL_COUNT)),
                         [](const ::testing::TestParamInfo<int> &i) { return ImplName(i.param); });

// Whole-block helpers against OpenSSL, for block counts around the groups
// the implementations take together (4, 8 and 16 blocks) and their tails,
// in place and apart.
struct ModeCase {
    const char *name;
    bool cbc;
    int enc;
};

class Sm4OracleTest : public ::testing::TestWithParam<std::tuple<int, ModeCase>> {};

TEST_P(Sm4OracleTest, EqualsOpenSslOnRandomKeysAndLengths)
{
    USE_IMPL(std::get<0>(GetParam()));
    const ModeCase &m = std::get<1>(GetParam());
    // The counts sit on and around the group sizes 4, 8 and 16 and their tails; 513 is 32 groups
    // of 16 or 64 groups of 8, plus a lone block.
    for (size_t nblocks : {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 31, 33, 64, 513}) {
        for (bool in_place : {false, true}) {
            Bytes key = Random(16), iv = Random(16), in = Random(nblocks * 16);
            Bytes want = OpenSslSm4(m.cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), key,
                                    m.cbc ? iv : Bytes(), in, m.enc);
            uint32_t rk[32];
            ASSERT_EQ(1, gm_sm4_set_key(key.data(), rk, m.enc));
            // In place, out starts as a copy of in and src points into out, so the helper reads
            // and writes the same buffer.
            Bytes out = in_place ? in : Bytes(in.size()), chain = iv;
            const unsigned char *src = in_place ? out.data() : in.data();
            if (m.cbc)
                gm_sm4_cbc_blocks(rk, chain.data(), src, out.data(), nblocks, m.enc);
            else
                gm_sm4_ecb_blocks(rk, src, out.data(), nblocks);
            ASSERT_EQ(ToHex(want), ToHex(out)) << nblocks << " blocks, in place " << in_place;
            if (m.cbc) {
                // The chaining value left by the helper is the last cipher text block, taken from
                // the output when encrypting and from the input when decrypting.
                const Bytes &last = m.enc ? want : in;
                EXPECT_EQ(ToHex(last).substr(last.size() * 2 - 32), ToHex(chain));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Sm4OracleTest,
    ::testing::Combine(::testing::Range(0, int(GM_SM4_IMPL_COUNT)),
                       ::testing::Values(ModeCase{"EcbEncrypt", false, 1}, ModeCase{"EcbDecrypt", false, 0},
                                         ModeCase{"CbcEncrypt", true, 1}, ModeCase{"CbcDecrypt", true, 0})),
    [](const ::testing::TestParamInfo<std::tuple<int, ModeCase>> &i) {
        // The name joins implementation and mode, for example portable with CbcEncrypt gives
        // portableCbcEncrypt.
        return ImplName(std::get<0>(i.param)) + std::get<1>(i.param).name;
    });

}  // namespace
