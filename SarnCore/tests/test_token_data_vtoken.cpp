/* The container, file, key and cryptographic commands and the on-token
 * cipher handle end to end against the virtual token, each result checked
 * with OpenSSL (or the GM layer for the key agreement).  Tokens live on
 * bus 7, each test at its own address. */
#include <gtest/gtest.h>
#include <string.h>

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "SarnCore/APDUCommon.h"
#include "SarnCore/GMSymKeyHandle.h"
#include "Sm2SoftParty.h"
#include "VTokenContext.h"
#include "gm/sm2_kex.h"
#include "vtoken/testkit/VTokenTestKit.h"

namespace {

using Bytes = std::vector<unsigned char>;
// Drives a virtual token daemon through containers, data files, key generation and import,
// signing, session-key import, export and agreement, and the SM4 cipher handle, and checks each
// token answer against OpenSSL or the software SM2 party. Every TokenDataTest case calls Open
// first. Open creates a token at the given address on BUS, opens a device context to it,
// authenticates, sets the session key and verifies the user PIN, leaving the authorisation code in
// auth for the commands that need it. Free helpers convert between the raw byte forms the commands
// use and OpenSSL objects: SM4 in ECB or CBC, SM2 keys from X || Y, r || s signature checks, and
// the DER rebuild of the token's SM2 ciphertext answer. Several tests load a key into the token's
// key slot, then prove which key it holds by comparing SlotEncrypt of one block with a local
// SM4-ECB encryption under the expected key.
const unsigned int BUS = 7;
const unsigned int SW_OK = 0;

// Expected failures are the status word with the top bit set, so Sw(0x6A88) is 0x80006A88; success
// is 0.
unsigned int Sw(unsigned int sw) { return 0x80000000u | sw; }

// Deterministic filler: byte i is (i * 31 + 7) mod 256, so Random(3) is {7, 38, 69} and two calls
// of equal length give equal bytes. Tests that need distinct keys change single bytes afterwards.
Bytes Random(size_t n)
{
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = (unsigned char)(i * 31 + 7);
    return v;
}

// SM4 in one call through OpenSSL: ulMode 1 selects ECB and any other value CBC, while an empty iv
// passes no IV. The output buffer gets one spare block for padding. On any failure the result is
// empty, otherwise it is trimmed to the bytes written, for example 17 bytes with bPad give 32 and
// 32 bytes without padding give 32.
Bytes Sm4(bool bEncrypt, unsigned int ulMode, const Bytes &key, const Bytes &iv, const Bytes &in, bool bPad)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int n1 = 0, n2 = 0;
    EVP_CipherInit_ex(ctx, ulMode == 1 ? EVP_sm4_ecb() : EVP_sm4_cbc(), nullptr, key.data(),
                      iv.empty() ? nullptr : iv.data(), bEncrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, bPad ? 1 : 0);
    bool ok = EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), (int)in.size()) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(ok ? (size_t)(n1 + n2) : 0);
    return out;
}

/* OpenSSL SM2 keys from and to the raw forms of the commands. */
EVP_PKEY *Sm2Key(const Bytes &xy, const Bytes *d)
{
    // The leading 0x04 turns a 64-byte X || Y into the 65-byte encoded point OpenSSL takes; with d
    // given the key is built as a key pair, otherwise as a public key only.
    Bytes pub = {0x04};
    pub.insert(pub.end(), xy.begin(), xy.end());
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    BIGNUM *bn = d != nullptr ? BN_bin2bn(d->data(), (int)d->size(), nullptr) : nullptr;
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    if (bn != nullptr) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, bn);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY *key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, bn != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_clear_free(bn);
    return key;
}

/* Verifies r || s over the value e as it is (no Z). */
bool Sm2VerifyE(EVP_PKEY *key, const Bytes &e, const Bytes &rs)
{
    ECDSA_SIG *sig = ECDSA_SIG_new();
    // rs must hold at least 64 bytes: r is the first 32 and s the next 32, re-encoded as the DER
    // signature that EVP_PKEY_verify takes.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char *der = nullptr;
    int derLen = i2d_ECDSA_SIG(sig, &der);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // EVP_PKEY_verify checks against e directly, with no digest or identity hashing, so e must be
    // the exact 32-byte value the token signed.
    bool ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_verify(ctx, der, (size_t)derLen, e.data(), e.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return ok;
}

// Appends a DER length for n below 0x10000: below 0x80 as one byte, up to 0xFF as 0x81 n, above
// that as 0x82 and two bytes; for example 600 becomes 82 02 58 and 32 becomes 20.
void DerLen(Bytes &v, size_t n)
{
    if (n >= 0x80) v.push_back(n >= 0x100 ? 0x82 : 0x81);
    if (n >= 0x100) v.push_back((unsigned char)(n >> 8));
    v.push_back((unsigned char)n);
}

// Appends a DER INTEGER from a 32-byte big-endian value, dropping leading zeros while the next
// byte keeps the number positive, then adding one zero if the top bit is set. For 00 00 85 … the
// first zero goes and 00 85 stays, giving 31 bytes; for 9A … a zero is prepended, giving 33 bytes.
void DerInt(Bytes &v, const unsigned char *p)
{
    Bytes i(p, p + 32);
    while (i.size() > 1 && i[0] == 0 && !(i[1] & 0x80)) i.erase(i.begin());
    if (i[0] & 0x80) i.insert(i.begin(), 0);
    v.push_back(0x02);
    DerLen(v, i.size());
    v.insert(v.end(), i.begin(), i.end());
}

/* Decrypts the answer form bit length, X, Y, C3, C2 length, C2. */
Bytes Sm2DecryptAnswer(EVP_PKEY *key, const Bytes &a)
{
    // The answer holds a 4-byte bit length, X at 4, Y at 36, C3 at 68, a 4-byte C2 length at 100
    // and C2 from 104, so a 232-byte answer carries 128 bytes of C2; only the total size is used,
    // not the stated lengths.
    size_t c2 = a.size() - 104;
    Bytes body;
    DerInt(body, a.data() + 4);
    DerInt(body, a.data() + 36);
    // The SEQUENCE body is INTEGER X, INTEGER Y, OCTET STRING C3, OCTET STRING C2, the SM2
    // ciphertext form OpenSSL decrypts.
    body.push_back(0x04);
    DerLen(body, 32);
    body.insert(body.end(), a.begin() + 68, a.begin() + 100);
    body.push_back(0x04);
    DerLen(body, c2);
    body.insert(body.end(), a.begin() + 104, a.end());
    // The outer SEQUENCE header is written only once the body length is known.
    Bytes der = {0x30};
    DerLen(der, body.size());
    der.insert(der.end(), body.begin(), body.end());
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // The plaintext is shorter than its DER ciphertext, so der.size() gives enough room; a failed
    // decrypt yields an empty result.
    size_t n = der.size();
    Bytes out(n);
    bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_decrypt(ctx, out.data(), &n, der.data(), der.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok ? n : 0);
    return out;
}

/* The token's SM2 public key of a file as X || Y. */
Bytes XY(const _QV_SM2_KEY_PAIR &k)
{
    // X and Y are taken as 32 bytes each, the 64-byte form the other helpers and the export
    // comparisons use.
    Bytes v(k.X, k.X + 32);
    v.insert(v.end(), k.Y, k.Y + 32);
    return v;
}

// Fixture shared by all tests: it owns the daemon and device context, tracks whether the context
// is open, and keeps the token serial and the auth pointer set by Open.
class TokenDataTest : public ::testing::Test {
protected:
    // Closes only when Open or a reopen got as far as opening the context, so a failed Open and
    // the restart test's own Close are both handled.
    ~TokenDataTest() override
    {
        if (m_bOpen) ctx.Close();
    }

    /* A token with an established session and the user PIN verified. */
    void Open(unsigned int ulAddr, unsigned int ulAlg = 0x13)
    {
        // The serial is derived from the address, so address 21 gives VTDATA21; it is kept for
        // later daemon calls such as SetButton.
        vtoken::TokenOptions opts;
        opts.serial = m_strSerial = "VTDATA" + std::to_string(ulAddr);
        opts.bus = vtoken::RunBus(BUS);
        opts.address = ulAddr;
        opts.algByte = ulAlg;
        daemon.CreateToken(opts);
        // An ASSERT in this void helper returns from Open only; the test body goes on, and its
        // later calls fail on their own.
        ASSERT_EQ(0u, ctx.Open(DRIVER_TYPE_USB_BULK, DeviceNameOf(BUS, ulAddr).c_str(), true));
        m_bOpen = true;
        // The order matters: authentication first, then the session key, then the PIN, whose
        // response stores the authorisation code on the device info.
        ASSERT_EQ(0u, AuthenticateAsOperator(ctx, (unsigned char)ulAlg));
        ASSERT_EQ(0u, ctx.SetSessionKey(true));
        ASSERT_EQ(0u, VerifyUserPin());
        // auth is read only after VerifyUserPin has stored the code; it stays nullptr if any
        // earlier step failed.
        auth = Info()->m_pbAuthCode;
    }

    /* Challenge, MD5(MD5(PIN) || C) under the token's PIN key, the code. */
    unsigned int VerifyUserPin()
    {
        unsigned char challenge[16], key[132];
        // The request returns a 16-byte challenge and 132 bytes of the token's RSA key: 128 bytes
        // of modulus followed by a 4-byte exponent.
        unsigned int r = ctx.GetAPDUPin()->VerifyPIN_Request(0, challenge, key);
        if (r != 0) return r;
        unsigned char md[16];
        unsigned int mdLen = 0;
        // The user PIN is the fixed string 12345678. md first holds its MD5 and is then
        // overwritten by the MD5 of that digest followed by the challenge.
        EVP_Digest("12345678", 8, md, &mdLen, EVP_md5(), nullptr);
        Bytes proofIn(md, md + 16);
        proofIn.insert(proofIn.end(), challenge, challenge + 16);
        EVP_Digest(proofIn.data(), proofIn.size(), md, &mdLen, EVP_md5(), nullptr);
        // The 16-byte proof is encrypted under that key with PKCS #1 v1.5, so encLen becomes 128
        // for the 128-byte modulus.
        EVP_PKEY *pub = RsaPublic(Bytes(key, key + 128), Bytes(key + 128, key + 132));
        EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr);
        unsigned char enc[128];
        size_t encLen = sizeof(enc);
        EVP_PKEY_encrypt_init(pctx);
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
        EVP_PKEY_encrypt(pctx, enc, &encLen, md, 16);
        EVP_PKEY_CTX_free(pctx);
        EVP_PKEY_free(pub);
        unsigned char code[16];
        unsigned int codeLen = sizeof(code);
        // The token's code, at most 16 bytes, is stored through SetAuthCode; a failing response
        // status is returned instead.
        r = ctx.GetAPDUPin()->VerifyPIN_Response(0, 1, enc, (unsigned int)encLen, code, &codeLen);
        return r != 0 ? r : Info()->SetAuthCode(code, codeLen);
    }

    // Builds an OpenSSL RSA public key from big-endian n and e of any length; the tests pass
    // 4-byte exponents such as 00 01 00 01.
    static EVP_PKEY *RsaPublic(const Bytes &n, const Bytes &e)
    {
        OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
        BIGNUM *bn = BN_bin2bn(n.data(), (int)n.size(), nullptr), *be = BN_bin2bn(e.data(), (int)e.size(), nullptr);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
        OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY *key = nullptr;
        EVP_PKEY_fromdata_init(ctx);
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        BN_free(bn);
        BN_free(be);
        return key;
    }

    CDeviceInfo *Info() { return ctx.GetDeviceHandle(); }

    /* A container; the base of its key files. */
    unsigned short NewContainer(const char *szName)
    {
        // Creation needs the authorisation code. The 8-byte descriptor from OpenContainer carries
        // the file base in bytes 2 and 3.
        EXPECT_EQ(0u, ctx.GetAPDUContainer()->CreateContainer(auth, 0, (char *)szName));
        unsigned char desc[8] = {0};
        unsigned int len = sizeof(desc);
        EXPECT_EQ(0u, ctx.GetAPDUContainer()->OpenContainer((char *)szName, desc, &len));
        EXPECT_EQ(8u, len);
        // Big-endian base: desc[2] 0x30 and desc[3] 0x00 would give 0x3000. Tests OR in 1 or 2 to
        // address the container's key files.
        return (unsigned short)((desc[2] << 8) | desc[3]);
    }

    // Generates an SM2 pair in file usFid and exports its public half. After a failure the pair
    // stays all zero and only the EXPECT reports it.
    _QV_SM2_KEY_PAIR NewSm2Key(unsigned short usFid)
    {
        _QV_SM2_KEY_PAIR k = {};
        EXPECT_EQ(0u, ctx.GetAPDUKey()->GenSm2KeyPair(auth, 0, usFid));
        EXPECT_EQ(0u, ctx.GetAPDUKey()->ExportPublicKey(0, usFid, TOKEN_ALG_SM2, &k));
        return k;
    }

    /* SM4 of one block through the token's key slot (ECB). */
    Bytes SlotEncrypt(const Bytes &block)
    {
        // This mode and key number select the token's key slot, which holds whatever key was last
        // imported or agreed into it. Comparing the result with a local Sm4 under a candidate key
        // proves which key the slot holds.
        CAPDUCrypto *c = ctx.GetAPDUCrypto();
        unsigned char iv[16] = {0};
        EXPECT_EQ(0u, c->SymEncryptInit(1, 0, 0, SYM_SPEC_SM4_ECB, iv, 16));
        unsigned char out[128];
        unsigned int len = sizeof(out);
        // The whole block goes through one Final call, and len comes back as the number of output
        // bytes.
        EXPECT_EQ(0u, c->SymEncryptFinal(1, 0, 0, (unsigned char *)block.data(), (unsigned int)block.size(), out, &len));
        return Bytes(out, out + len);
    }

    // Each test gets its own daemon, so tokens are created afresh per test.
    vtoken::Daemon daemon;
    CDeviceContext ctx;
    // Guards the destructor's Close; a test that closes the context itself must clear it.
    bool m_bOpen = false;
    std::string m_strSerial;
    // Points at the device info's stored code after Open; commands needing authorisation take it
    // as their first argument.
    unsigned char *auth = nullptr;
};

/* ---- containers ---- */

TEST_F(TokenDataTest, ContainersAreCreatedListedOpenedAndDeleted)
{
    Open(1);
    CAPDUContainer *c = ctx.GetAPDUContainer();
    const char *names[] = {"one", "two", "three", "four", "five"};
    // Five containers are created; a sixth name is refused while all five exist, and so is a
    // duplicate name.
    for (const char *n : names) ASSERT_EQ(0u, c->CreateContainer(auth, 0, (char *)n)) << n;
    EXPECT_EQ(Sw(0xF104), c->CreateContainer(auth, 0, (char *)"six"));
    EXPECT_EQ(Sw(0x6A89), c->CreateContainer(auth, 0, (char *)"two"));

    char list[256];
    unsigned int len = sizeof(list);
    // Each container is listed as a 50-byte record, so five containers give 250 bytes.
    ASSERT_EQ(0u, c->EnumContainer(0, list, &len));
    ASSERT_EQ(250u, len);
    for (unsigned int i = 0; i < 5; ++i) {
        // Record i starts at 50 * i. Byte 9 holds the name length and the name follows from byte
        // 10 with a terminating zero.
        const unsigned char *rec = (const unsigned char *)list + 50 * i;
        EXPECT_EQ(strlen(names[i]), rec[9]);
        EXPECT_STREQ(names[i], (const char *)rec + 10);
        EXPECT_EQ(0, rec[0]);
        EXPECT_EQ(0, rec[3] & 3);
    }

    unsigned char desc[8];
    unsigned int descLen = sizeof(desc);
    ASSERT_EQ(0u, c->OpenContainer((char *)"one", desc, &descLen));
    // The first 8 bytes of a listed record equal the descriptor OpenContainer returns.
    EXPECT_EQ(Bytes(list, list + 8), Bytes(desc, desc + 8));
    EXPECT_EQ(0u, c->DeleteContainerByName(auth, 0, (char *)"two"));
    // Deleting twice fails on the second call, and names match case-sensitively, so Two does not
    // find two.
    EXPECT_EQ(Sw(0x6A88), c->DeleteContainerByName(auth, 0, (char *)"two"));
    EXPECT_EQ(Sw(0x6A88), c->OpenContainer((char *)"Two", (unsigned char *)list, &len));
    // len still held 250 from the first listing and is reset before listing again, which now gives
    // four records.
    len = sizeof(list);
    ASSERT_EQ(0u, c->EnumContainer(0, list, &len));
    EXPECT_EQ(200u, len);
    // With one container deleted, the name refused earlier can now be created.
    EXPECT_EQ(0u, c->CreateContainer(auth, 0, (char *)"six"));
}

TEST_F(TokenDataTest, KeyAndCertificateWritesAreNotedInTheRecord)
{
    Open(2);
    unsigned short base = NewContainer("rec");
    // Key file 2 under the base gets an SM2 pair before the certificate is written to the same
    // file id.
    NewSm2Key(base | 2);
    Bytes cert = Random(600);
    // The 600 bytes go in 256-byte chunks at offsets 0, 256 and 512, with lengths 256, 256 and 88,
    // flagged as first and last through ApduChunkFlags.
    for (unsigned int at = 0; at < cert.size(); at += 256) {
        unsigned int n = cert.size() - at < 256 ? (unsigned int)(cert.size() - at) : 256;
        ASSERT_EQ(0u, ctx.GetAPDUKey()->WriteCert(ApduChunkFlags(at == 0, at + n == cert.size()), auth, 0, base | 2,
                                                  (unsigned short)at, cert.data() + at, n));
    }
    unsigned char desc[8];
    unsigned int len = sizeof(desc);
    ASSERT_EQ(0u, ctx.GetAPDUContainer()->OpenContainer((char *)"rec", desc, &len));
    // After the key and certificate writes, the descriptor must show these recorded byte values.
    EXPECT_EQ(2, desc[0]);
    EXPECT_EQ(0, desc[4]);
    EXPECT_EQ(0x11, desc[6]);
    EXPECT_EQ(1, desc[7]);
    unsigned char back[600];
    // The certificate is read back in two 300-byte halves; the second read reuses len as the first
    // read left it.
    len = 300;
    ASSERT_EQ(0u, ctx.GetAPDUKey()->ReadCert(0, base | 2, 0, back, &len));
    ASSERT_EQ(0u, ctx.GetAPDUKey()->ReadCert(0, base | 2, 300, back + 300, &len));
    EXPECT_EQ(cert, Bytes(back, back + 600));
}

TEST_F(TokenDataTest, CommandsWithoutAValidAuthorisationCodeAreRefused)
{
    Open(3);
    unsigned short base = NewContainer("auth");
    NewSm2Key(base | 2);
    // A code of zeros must be refused by the container, key and signing commands alike.
    unsigned char wrong[16] = {0};
    unsigned char out[256];
    unsigned int len = sizeof(out);
    EXPECT_EQ(Sw(0x6982), ctx.GetAPDUContainer()->CreateContainer(wrong, 0, (char *)"x"));
    EXPECT_EQ(Sw(0x6982), ctx.GetAPDUKey()->GenSm2KeyPair(wrong, 0, base | 1));
    EXPECT_EQ(Sw(0x6982), ctx.GetAPDUCrypto()->SM2SignDigest(wrong, 0, base | 2, out, 32, out, &len));
    // After ClearAuthCode even the code obtained in Open is refused.
    ASSERT_EQ(0u, ctx.GetAPDUPin()->ClearAuthCode(0));
    EXPECT_EQ(Sw(0x6982), ctx.GetAPDUContainer()->DeleteContainerByName(auth, 0, (char *)"auth"));
}

/* ---- files ---- */

class FileVTokenTest : public TokenDataTest, public ::testing::WithParamInterface<unsigned int> {};

TEST_P(FileVTokenTest, WrittenBytesReadBackInEveryChunkPattern)
{
    // Sizes 1, 256, 257 and 0x8000 cover one byte, exactly 256, one past 256, and a large file.
    unsigned int size = GetParam();
    // The address is derived from the size: 256 gives 10 and 0x8000 gives 18.
    Open(10 + (size & 0xF) + (size >> 12));
    CAPDUFile *f = ctx.GetAPDUFile();
    ASSERT_EQ(0u, f->CreateDataFile(0, 0x1001, (unsigned short)size));
    // Creating the same file id again is refused whatever the size.
    EXPECT_EQ(Sw(0x6A89), f->CreateDataFile(0, 0x1001, 8));
    Bytes data(size, 0);
    unsigned int len = size;
    ASSERT_EQ(0u, f->ReadFile(0, 0x1001, 0, data.data(), &len));
    // A newly created file reads back as all 0xFF.
    EXPECT_EQ(Bytes(size, 0xFF), data);
    data = Random(size);
    ASSERT_EQ(0u, f->WriteFile(0, 0x1001, 0, data.data(), size));
    // back has one byte more than the file; the oversize read below uses it.
    Bytes back(size + 1, 0);
    len = size;
    ASSERT_EQ(0u, f->ReadFile(0, 0x1001, 0, back.data(), &len));
    EXPECT_EQ(size, len);
    back.resize(size);
    EXPECT_EQ(data, back);
    unsigned char info[2];
    len = sizeof(info);
    ASSERT_EQ(0u, f->GetFileInfo(0, 0x1001, 0, info, &len));
    // File info gives the size as two big-endian bytes, so 0x8000 arrives as 80 00.
    EXPECT_EQ(size, ((unsigned int)info[0] << 8) | info[1]);

    /* Outside the file: an error, never a short success. */
    back.assign(size + 1, 0);
    len = size + 1;
    EXPECT_EQ(Sw(0x6B00), f->ReadFile(0, 0x1001, 0, back.data(), &len));
    // A write starting at offset size, one past the last byte, is refused as well.
    EXPECT_EQ(Sw(0x6B00), f->WriteFile(0, 0x1001, (unsigned short)size, data.data(), 1));

    ASSERT_EQ(0u, f->DeleteDataFile(0, 0x1001));
    // Once the file is deleted, info, read and delete all fail with the same status, and the
    // failing read reports zero bytes.
    EXPECT_EQ(Sw(0xF102), f->GetFileInfo(0, 0x1001, 0, nullptr, nullptr));
    len = 1;
    EXPECT_EQ(Sw(0xF102), f->ReadFile(0, 0x1001, 0, back.data(), &len));
    EXPECT_EQ(0u, len);
    EXPECT_EQ(Sw(0xF102), f->DeleteDataFile(0, 0x1001));
}

INSTANTIATE_TEST_SUITE_P(Sizes, FileVTokenTest, ::testing::Values(1u, 256u, 257u, 0x8000u));

TEST_F(TokenDataTest, FreshTokenHoldsTheObjectRecordFile)
{
    Open(20);
    unsigned char info[20];
    unsigned int len = sizeof(info);
    // File 0xD000 exists from creation, and its 20-byte info starts with the size, 592 bytes.
    ASSERT_EQ(0u, ctx.GetAPDUFile()->GetFileInfo(0, 0xD000, 1, info, &len));
    EXPECT_EQ(20u, len);
    EXPECT_EQ(592u, ((unsigned int)info[0] << 8) | info[1]);
    // The buffer is prefilled with 0xEE, so an all-zero result shows the read wrote every byte.
    Bytes rec(592, 0xEE);
    len = 592;
    ASSERT_EQ(0u, ctx.GetAPDUFile()->ReadFile(0, 0xD000, 0, rec.data(), &len));
    EXPECT_EQ(Bytes(592, 0), rec);
    unsigned char app[72];
    len = sizeof(app);
    // OpenApplication answers with 72 bytes.
    EXPECT_EQ(0u, ctx.GetAPDUFile()->OpenApplication(0, app, &len));
    EXPECT_EQ(72u, len);
}

TEST_F(TokenDataTest, DataSurvivesADaemonRestart)
{
    Open(48);
    unsigned short base = NewContainer("keep");
    _QV_SM2_KEY_PAIR k = NewSm2Key(base | 2);
    Bytes data = Random(300);
    ASSERT_EQ(0u, ctx.GetAPDUFile()->CreateDataFile(0, 0x2002, 300));
    ASSERT_EQ(0u, ctx.GetAPDUFile()->WriteFile(0, 0x2002, 0, data.data(), 300));
    // The context is closed and m_bOpen cleared before the restart, so the destructor does not
    // close it again.
    ctx.Close();
    m_bOpen = false;
    daemon.Restart();
    // The reopen skips authentication and the PIN; the export, read and open calls below take no
    // authorisation code.
    ASSERT_EQ(0u, ctx.Open(DRIVER_TYPE_USB_BULK, DeviceNameOf(BUS, 48).c_str(), true));
    m_bOpen = true;
    _QV_SM2_KEY_PAIR back = {};
    ASSERT_EQ(0u, ctx.GetAPDUKey()->ExportPublicKey(0, base | 2, TOKEN_ALG_SM2, &back));
    // The key, the file contents and descriptor byte 6 must all match what was written before the
    // restart.
    EXPECT_EQ(XY(k), XY(back));
    Bytes read(300);
    unsigned int len = 300;
    ASSERT_EQ(0u, ctx.GetAPDUFile()->ReadFile(0, 0x2002, 0, read.data(), &len));
    EXPECT_EQ(data, read);
    unsigned char desc[8];
    len = sizeof(desc);
    ASSERT_EQ(0u, ctx.GetAPDUContainer()->OpenContainer((char *)"keep", desc, &len));
    EXPECT_EQ(0x11, desc[6]);
}

/* ---- key pairs and private-key operations ---- */

TEST_F(TokenDataTest, Sm2SignatureOfADigestVerifiesWithOpenSsl)
{
    Open(21);
    unsigned short base = NewContainer("sm2");
    _QV_SM2_KEY_PAIR k = NewSm2Key(base | 2);
    Bytes e = Random(32), rs(64);
    unsigned int len = 64;
    // The token signs e as given; flipping one bit of e afterwards must break verification.
    ASSERT_EQ(0u, ctx.GetAPDUCrypto()->SM2SignDigest(auth, 0, base | 2, e.data(), 32, rs.data(), &len));
    EVP_PKEY *pub = Sm2Key(XY(k), nullptr);
    EXPECT_TRUE(Sm2VerifyE(pub, e, rs));
    e[0] ^= 1;
    EXPECT_FALSE(Sm2VerifyE(pub, e, rs));
    EVP_PKEY_free(pub);
    /* No key there: refused. */
    EXPECT_EQ(Sw(0x6A88), ctx.GetAPDUCrypto()->SM2SignDigest(auth, 0, base | 1, e.data(), 32, rs.data(), &len));
}

TEST_F(TokenDataTest, SigningWaitsForTheButton)
{
    Open(22);
    unsigned short base = NewContainer("button");
    NewSm2Key(base | 2);
    // With this button setting, the first two signatures report the wait status and the third
    // succeeds.
    daemon.SetButton(m_strSerial, "after:2");
    Bytes e = Random(32), rs(64);
    unsigned int len = 64;
    CAPDUCrypto *c = ctx.GetAPDUCrypto();
    EXPECT_EQ(Sw(0xF321), c->SM2SignDigest(auth, 0, base | 2, e.data(), 32, rs.data(), &len));
    EXPECT_EQ(Sw(0xF321), c->SM2SignDigest(auth, 0, base | 2, e.data(), 32, rs.data(), &len));
    EXPECT_EQ(0u, c->SM2SignDigest(auth, 0, base | 2, e.data(), 32, rs.data(), &len));
    /* A PIN status query of the user PIN cancels the wait. */
    EXPECT_EQ(Sw(0xF321), c->SM2SignDigest(auth, 0, base | 2, e.data(), 32, rs.data(), &len));
    unsigned char s0 = 0;
    // Even after the status query, the next signature still reports the wait status.
    ASSERT_EQ(0u, ctx.GetAPDUPin()->GetPINStatus(0, 1, &s0, nullptr, nullptr, nullptr));
    EXPECT_EQ(Sw(0xF321), c->SM2SignDigest(auth, 0, base | 2, e.data(), 32, rs.data(), &len));
}

class RsaVTokenTest : public TokenDataTest, public ::testing::WithParamInterface<unsigned int> {};

TEST_P(RsaVTokenTest, RawPrivateOperationMakesAVerifyingSignature)
{
    // Parameters 1 and 7 are algorithm bytes. k is 256 bytes for TOKEN_ALG_RSA2048 and 128
    // otherwise, and the address becomes 31 or 37.
    unsigned char alg = (unsigned char)GetParam();
    unsigned int k = alg == TOKEN_ALG_RSA2048 ? 256 : 128;
    Open(30 + alg);
    unsigned short base = NewContainer("rsa");
    // Public exponent 65537, which the token exports as the four bytes 00 01 00 01.
    ASSERT_EQ(0u, ctx.GetAPDUKey()->GenRsaKeyPair(alg, auth, 0, base | 2, 65537));
    _QV_RSA_KEY_PAIR pub = {};
    ASSERT_EQ(0u, ctx.GetAPDUKey()->ExportPublicKey(0, base | 2, alg, &pub));
    ASSERT_EQ(k, pub.NLen);
    EXPECT_EQ(Bytes({0, 1, 0, 1}), Bytes(pub.E, pub.E + 4));

    /* PKCS #1 v1.5 block of a SHA-256 digest, built as the middleware does. */
    Bytes msg = Random(100);
    unsigned char digest[32];
    unsigned int dLen = 0;
    EVP_Digest(msg.data(), msg.size(), digest, &dLen, EVP_sha256(), nullptr);
    static const unsigned char INFO[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    // Layout 00 01 FF … FF 00 INFO digest: t is 19 + 32 = 51, so for k 128 the zero separator sits
    // at 76, INFO at 77 to 95 and the digest at 96 to 127.
    Bytes block(k, 0xFF);
    block[0] = 0;
    block[1] = 1;
    size_t t = sizeof(INFO) + 32;
    block[k - t - 1] = 0;
    std::copy(INFO, INFO + sizeof(INFO), block.end() - t);
    std::copy(digest, digest + 32, block.end() - 32);
    Bytes sig(k);
    unsigned int len = k;
    // The block is already padded, so the private-key result must verify in OpenSSL as a SHA-256
    // PKCS #1 v1.5 signature.
    ASSERT_EQ(0u, ctx.GetAPDUCrypto()->RSAPriKeyRaw(auth, 0, base | 2, alg, block.data(), k, sig.data(), &len));
    ASSERT_EQ(k, len);

    EVP_PKEY *key = RsaPublic(Bytes(pub.N, pub.N + k), Bytes(pub.E, pub.E + 4));
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = nullptr;
    EVP_DigestVerifyInit(md, &pctx, EVP_sha256(), nullptr, key);
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
    EXPECT_EQ(1, EVP_DigestVerify(md, sig.data(), k, msg.data(), msg.size()));
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);

    /* An input not below n, or not k bytes, is refused. */
    Bytes high(k, 0xFF);
    // len is reset to k before the refused calls.
    len = k;
    EXPECT_EQ(Sw(0x6A80), ctx.GetAPDUCrypto()->RSAPriKeyRaw(auth, 0, base | 2, alg, high.data(), k, sig.data(), &len));
    EXPECT_EQ(Sw(0x6A80), ctx.GetAPDUCrypto()->RSAPriKeyRaw(auth, 0, base | 2, alg, block.data(), k - 1, sig.data(), &len));
}

INSTANTIATE_TEST_SUITE_P(Sizes, RsaVTokenTest, ::testing::Values(1u, 7u));

TEST_F(TokenDataTest, ImportedSm2KeyRoundTrips)
{
    Open(40);
    unsigned short base = NewContainer("import");
    // Key file 2 gets a generated pair whose public key wraps the symmetric key; the imported pair
    // goes to file 1.
    _QV_SM2_KEY_PAIR wrap = NewSm2Key(base | 2);

    /* The key to import, made by OpenSSL. */
    EVP_PKEY *mine = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    BIGNUM *bd = nullptr;
    EVP_PKEY_get_bn_param(mine, OSSL_PKEY_PARAM_PRIV_KEY, &bd);
    Bytes d(32);
    // d is padded to 32 bytes, and the public key is read as the 65-byte encoded point whose first
    // byte is dropped to give X || Y.
    BN_bn2binpad(bd, d.data(), 32);
    BN_clear_free(bd);
    unsigned char pub65[65];
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(mine, OSSL_PKEY_PARAM_PUB_KEY, pub65, 65, &n);
    Bytes xy(pub65 + 1, pub65 + 65);

    /* The Version-1 record: the symmetric key under the signature key, the
     * private key under the symmetric key. */
    Bytes sym = Random(16);
    _QV_SM2_KEY_PAIR wrapPub = wrap;
    // The 113 bytes are the 65-byte C1, the 16-byte C2 and the 32-byte C3 in that order, as the
    // offsets below take them.
    unsigned char c1c2c3[16 + 97];
    unsigned int cLen = sizeof(c1c2c3);
    ASSERT_EQ(0u, SM2_Encrypt(&wrapPub, sym.data(), 16, c1c2c3, &cLen));
    // Builds the record around a given public key: three header words, C1 without its first byte,
    // C3, then a word and C2, a word and the public key, and a word and d under SM4-ECB with sym
    // and no padding, 232 bytes in all.
    auto record = [&](const Bytes &pubXY) {
        Bytes r;
        auto u32 = [&r](unsigned int v) {
            for (int s = 24; s >= 0; s -= 8) r.push_back((unsigned char)(v >> s));
        };
        u32(0x00020200);
        u32(0x401);
        u32(256);
        r.insert(r.end(), c1c2c3 + 1, c1c2c3 + 65);
        r.insert(r.end(), c1c2c3 + 65 + 16, c1c2c3 + 65 + 16 + 32);
        u32(16);
        r.insert(r.end(), c1c2c3 + 65, c1c2c3 + 65 + 16);
        u32(256);
        r.insert(r.end(), pubXY.begin(), pubXY.end());
        u32(32);
        Bytes enc = Sm4(true, 1, sym, {}, d, false);
        r.insert(r.end(), enc.begin(), enc.end());
        return r;
    };
    /* A record whose public key is not d.G is refused. */
    Bytes wrongXY = XY(wrap);
    Bytes bad = record(wrongXY);
    EXPECT_EQ(Sw(0x6A80), ctx.GetAPDUKey()->ImportSm2KeyPair(auth, 0, base | 1, bad.data(), (unsigned int)bad.size()));
    Bytes rec = record(xy);
    ASSERT_EQ(0u, ctx.GetAPDUKey()->ImportSm2KeyPair(auth, 0, base | 1, rec.data(), (unsigned int)rec.size()));

    _QV_SM2_KEY_PAIR back = {};
    ASSERT_EQ(0u, ctx.GetAPDUKey()->ExportPublicKey(0, base | 1, TOKEN_ALG_SM2, &back));
    // The token must export the imported public key, and its signature must verify under OpenSSL's
    // own copy of the key.
    EXPECT_EQ(xy, XY(back));
    Bytes e = Random(32), rs(64);
    unsigned int len = 64;
    ASSERT_EQ(0u, ctx.GetAPDUCrypto()->SM2SignDigest(auth, 0, base | 1, e.data(), 32, rs.data(), &len));
    EXPECT_TRUE(Sm2VerifyE(mine, e, rs));
    EVP_PKEY_free(mine);
}

TEST_F(TokenDataTest, MessageSignaturesVerifyWithOpenSsl)
{
    Open(46);
    unsigned short base = NewContainer("msg");
    _QV_SM2_KEY_PAIR k = NewSm2Key(base | 2);
    // An RSA-1024 pair goes to file 1, beside the SM2 pair in file 2.
    ASSERT_EQ(0u, ctx.GetAPDUKey()->GenRsaKeyPair(TOKEN_ALG_RSA1024, auth, 0, base | 1, 65537));
    _QV_RSA_KEY_PAIR rsa = {};
    ASSERT_EQ(0u, ctx.GetAPDUKey()->ExportPublicKey(0, base | 1, TOKEN_ALG_RSA1024, &rsa));
    daemon.SetButton(m_strSerial, "after:1");
    // The loop signs an empty message and a 600-byte one.
    for (size_t size : {0u, 600u}) {
        Bytes msg = Random(size);
        unsigned char sig[128];
        // len starts at 64 for the SM2 call and is set to 128 before the RSA call.
        unsigned int len = 64;
        ASSERT_EQ(0u, ctx.GetAPDUCrypto()->SM2SignDisp(auth, 0, base | 2, msg.data(), (unsigned int)size, sig, &len));
        ASSERT_EQ(64u, len);
        EVP_PKEY *pub = Sm2Key(XY(k), nullptr);
        ECDSA_SIG *es = ECDSA_SIG_new();
        ECDSA_SIG_set0(es, BN_bin2bn(sig, 32, nullptr), BN_bin2bn(sig + 32, 32, nullptr));
        unsigned char *der = nullptr;
        int derLen = i2d_ECDSA_SIG(es, &der);
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr);
        // OpenSSL recomputes Z from this 16-byte identity and hashes with SM3, so verification
        // passes only if the token used the same identity.
        EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
        EVP_MD_CTX_set_pkey_ctx(md, pctx);
        EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, pub);
        EXPECT_EQ(1, EVP_DigestVerify(md, der, (size_t)derLen, msg.data(), msg.size())) << size;
        EVP_MD_CTX_free(md);
        EVP_PKEY_CTX_free(pctx);
        OPENSSL_free(der);
        ECDSA_SIG_free(es);
        EVP_PKEY_free(pub);

        len = 128;
        // The RSA signature is checked as SHA-256 with PKCS #1 v1.5, OpenSSL's default RSA
        // padding.
        ASSERT_EQ(0u, ctx.GetAPDUCrypto()->RSASignDisp(auth, 0, base | 1, TOKEN_ALG_RSA1024, 12, msg.data(),
                                                       (unsigned int)size, sig, &len));
        ASSERT_EQ(128u, len);
        EVP_PKEY *rpub = RsaPublic(Bytes(rsa.N, rsa.N + 128), Bytes(rsa.E, rsa.E + 4));
        EVP_MD_CTX *rmd = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(rmd, nullptr, EVP_sha256(), nullptr, rpub);
        EXPECT_EQ(1, EVP_DigestVerify(rmd, sig, 128, msg.data(), msg.size())) << size;
        EVP_MD_CTX_free(rmd);
        EVP_PKEY_free(rpub);
    }
}

TEST_F(TokenDataTest, ImportedRsaKeysWorkAndUnwrapSessionKeys)
{
    Open(47);
    unsigned short base = NewContainer("rsaimp");
    // RSA-1024 is imported in plain form and RSA-2048 encrypted.
    for (unsigned char alg : {TOKEN_ALG_RSA1024, TOKEN_ALG_RSA2048}) {
        unsigned int k = alg == TOKEN_ALG_RSA2048 ? 256 : 128;
        EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)(8 * k));
        BIGNUM *bn = nullptr, *bd = nullptr;
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &bn);
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &bd);
        // The material is three k-byte fields: n and d, padded big-endian to k bytes each, then
        // the exponent field.
        Bytes material(3 * k, 0);
        BN_bn2binpad(bn, material.data(), (int)k);
        BN_bn2binpad(bd, material.data() + k, (int)k);
        material[2 * k] = 1; /* 65537 as three bytes followed by zeros */
        material[2 * k + 2] = 1;
        BN_free(bn);
        BN_clear_free(bd);
        bool encrypted = alg == TOKEN_ALG_RSA2048;
        if (encrypted) {
            /* The material under the key slot's key (SM4-ECB). */
            Bytes kek = Random(16);
            // The key-encryption key must be in the key slot before ImportRsaKeyPair, which is
            // given the encrypted flag.
            ASSERT_EQ(0u, ctx.GetAPDUKey()->ImportSymKey(0, 0, SYM_SPEC_SM4_ECB, kek.data(), 16));
            // For k 256 the material is already 768 bytes, a multiple of 16, so SM4-ECB without
            // padding keeps its length.
            material.resize(768, 0);
            material = Sm4(true, 1, kek, {}, material, false);
        }
        ASSERT_EQ(0u, ctx.GetAPDUKey()->ImportRsaKeyPair(alg, auth, 0, base | 1, material.data(),
                                                         (unsigned int)material.size(), encrypted));
        _QV_RSA_KEY_PAIR pub = {};
        ASSERT_EQ(0u, ctx.GetAPDUKey()->ExportPublicKey(0, base | 1, alg, &pub));
        Bytes n(k);
        BIGNUM *bn2 = nullptr;
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &bn2);
        BN_bn2binpad(bn2, n.data(), (int)k);
        BN_free(bn2);
        EXPECT_EQ(n, Bytes(pub.N, pub.N + k));
        EXPECT_EQ(Bytes({0, 1, 0, 1}), Bytes(pub.E, pub.E + 4));

        /* A session key wrapped with PKCS #1 v1.5 type 2 under it. */
        Bytes session = Random(16), block = Random(16);
        // Byte 5 is set from alg so the two iterations use different session keys; the slot check
        // then proves the second import replaced the first.
        session[5] = alg;
        EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
        unsigned char wrapped[256];
        size_t wLen = sizeof(wrapped);
        EVP_PKEY_encrypt_init(pctx);
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
        ASSERT_EQ(1, EVP_PKEY_encrypt(pctx, wrapped, &wLen, session.data(), 16));
        EVP_PKEY_CTX_free(pctx);
        // The slot comparison that follows shows the token unwrapped the key with the imported
        // private key and placed it in the key slot.
        ASSERT_EQ(0u, ctx.GetAPDUKey()->ImportEncSymKey(auth, 0, base | 1, wrapped, (unsigned int)wLen));
        EXPECT_EQ(Sm4(true, 1, session, {}, block, false), SlotEncrypt(block));
        EVP_PKEY_free(key);
    }
}

/* ---- session keys ---- */

TEST_F(TokenDataTest, ImportedAndExportedSessionKeysMatchOpenSsl)
{
    Open(41);
    Bytes block = Random(16), key = Random(16);
    // Changing byte 0 here and byte 1 later makes each import differ from the previous key, so
    // each slot comparison proves a fresh import.
    key[0] = 0x42;
    /* plain import */
    ASSERT_EQ(0u, ctx.GetAPDUKey()->ImportSymKey(0, 0, SYM_SPEC_SM4_ECB, key.data(), 16));
    EXPECT_EQ(Sm4(true, 1, key, {}, block, false), SlotEncrypt(block));

    /* wrapped under a container's SM2 key, in C1 || C3 || C2 order */
    unsigned short base = NewContainer("wrap");
    _QV_SM2_KEY_PAIR k = NewSm2Key(base | 1);
    key[1] = 0x43;
    unsigned char c[16 + 97];
    unsigned int cLen = sizeof(c);
    ASSERT_EQ(0u, SM2_Encrypt(&k, key.data(), 16, c, &cLen));
    // SM2_Encrypt writes C1 || C2 || C3, so bytes 81 to 112 move ahead of bytes 65 to 80 to give
    // the command's C1 || C3 || C2.
    Bytes wrapped(c, c + 65);
    wrapped.insert(wrapped.end(), c + 81, c + 113);
    wrapped.insert(wrapped.end(), c + 65, c + 81);
    ASSERT_EQ(0u, ctx.GetAPDUKey()->ImportEncSymKey(auth, 0, base | 1, wrapped.data(), (unsigned int)wrapped.size()));
    EXPECT_EQ(Sm4(true, 1, key, {}, block, false), SlotEncrypt(block));

    /* exported under an OpenSSL key */
    EVP_PKEY *peer = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    unsigned char pub65[65];
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(peer, OSSL_PKEY_PARAM_PUB_KEY, pub65, 65, &n);
    unsigned char out[122];
    unsigned int len = sizeof(out);
    // The answer is 104 + 16 bytes, the answer form Sm2DecryptAnswer reads around a 16-byte
    // encrypted key.
    ASSERT_EQ(0u, ctx.GetAPDUKey()->ExportSessionKey(0, SYM_SPEC_SM4_ECB, pub65 + 1, 64, out, &len));
    ASSERT_EQ(120u, len);
    Bytes session = Sm2DecryptAnswer(peer, Bytes(out, out + len));
    ASSERT_EQ(16u, session.size());
    // The decrypted key must be the one the slot now encrypts with.
    EXPECT_EQ(Sm4(true, 1, session, {}, block, false), SlotEncrypt(block));
    EVP_PKEY_free(peer);
}

TEST_F(TokenDataTest, AgreedKeysMatchTheSoftwareSideOfTheExchange)
{
    Open(42);
    unsigned short base = NewContainer("agree");
    _QV_SM2_KEY_PAIR tk = NewSm2Key(base | 1);
    // The token's public key in the compact form that SoftParty::Agree takes.
    Bytes tokenPub = SoftParty::Compact(tk.X, tk.Y);
    Bytes tokenId = {'t', 'o', 'k', 'e', 'n'};
    Bytes block = Random(16);

    /* The token responds to a software initiator. */
    SoftParty a("alice@example");
    unsigned char out[72];
    unsigned int len = sizeof(out);
    Bytes aPub = a.Pub(), aTemp = a.Temp();
    // The token takes the initiator's keys and identity, returns a 68-byte answer, and puts the
    // agreed key into the slot.
    ASSERT_EQ(0u, ctx.GetAPDUKey()->GenerateAgreementDataAndKeyWithECC(
                      0, base | 1, SYM_SPEC_SM4_ECB, aPub.data(), 68, aTemp.data(), 68, a.id.data(),
                      (unsigned int)a.id.size(), tokenId.data(), (unsigned int)tokenId.size(), out, &len));
    ASSERT_EQ(68u, len);
    // The last argument is true while the software side initiates and false below, where it
    // responds.
    Bytes keyA = a.Agree(tokenPub, Bytes(out, out + 68), tokenId, true);
    EXPECT_EQ(Sm4(true, 1, keyA, {}, block, false), SlotEncrypt(block));

    /* The token initiates; the software responds. */
    len = sizeof(out);
    ASSERT_EQ(0u, ctx.GetAPDUKey()->GenerateAgreementDataWithECC(0, base | 1, SYM_SPEC_SM4_ECB, tokenId.data(),
                                                                 (unsigned int)tokenId.size(), out, &len));
    ASSERT_EQ(72u, len);
    // The last four answer bytes form a big-endian value that must be passed back to
    // GenerateKeyWithECC.
    unsigned int param = ((unsigned int)out[68] << 24) | ((unsigned int)out[69] << 16) | (out[70] << 8) | out[71];
    SoftParty b("bob");
    Bytes keyB = b.Agree(tokenPub, Bytes(out, out + 68), tokenId, false);
    Bytes bPub = b.Pub(), bTemp = b.Temp();
    unsigned int keyId = 0xFFFF;
    ASSERT_EQ(0u, ctx.GetAPDUKey()->GenerateKeyWithECC(0, base | 1, param, bPub.data(), 68, bTemp.data(), 68,
                                                       b.id.data(), (unsigned int)b.id.size(), &keyId));
    // The agreed key must land in key id 0, and the slot must encrypt with the key the software
    // side derived.
    EXPECT_EQ(0u, keyId);
    EXPECT_EQ(Sm4(true, 1, keyB, {}, block, false), SlotEncrypt(block));
    /* The agreement is used up. */
    EXPECT_EQ(Sw(0x6A88), ctx.GetAPDUKey()->GenerateKeyWithECC(0, base | 1, param, bPub.data(), 68, bTemp.data(),
                                                               68, b.id.data(), (unsigned int)b.id.size(), &keyId));
}

TEST_F(TokenDataTest, Sm1IsRefusedAsNotSupported)
{
    Open(43);
    Bytes key = Random(16);
    unsigned char iv[16] = {0};
    EXPECT_EQ(Sw(0x6D00), ctx.GetAPDUKey()->ImportSymKey(0, 0, SYM_SPEC_SM1_ECB, key.data(), 16));
    // The SM4 CBC import succeeds, so the later refusal depends on SM1 rather than on an empty
    // slot.
    ASSERT_EQ(0u, ctx.GetAPDUKey()->ImportSymKey(0, 0, SYM_SPEC_SM4_CBC, key.data(), 16));
    EXPECT_EQ(Sw(0x6D00), ctx.GetAPDUCrypto()->SymEncryptInit(1, 0, 0, SYM_SPEC_SM1_CBC, iv, 16));
    void *h = nullptr;
    // The handle factory refuses SM1 too and leaves the out pointer null.
    EXPECT_EQ(Sw(0x6D00), CGMSymKeyHandle::Initialize(&ctx, SC_ALG_SM1, 1, SC_MODE_ECB, key.data(), nullptr, &h));
    EXPECT_EQ(nullptr, h);
}

TEST_F(TokenDataTest, RandomNumbersHaveTheLengthAsked)
{
    Open(44);
    unsigned char a[64] = {0}, b[64] = {0};
    ASSERT_EQ(0u, ctx.GetAPDUKey()->GenRandom(64, a));
    ASSERT_EQ(0u, ctx.GetAPDUKey()->GenRandom(64, b));
    // Two 64-byte draws must differ, and a request for zero bytes still succeeds.
    EXPECT_NE(0, memcmp(a, b, 64));
    EXPECT_EQ(0u, ctx.GetAPDUKey()->GenRandom(0, a));
}

TEST_F(TokenDataTest, ExternalSm2CommandsAgreeWithOpenSsl)
{
    Open(45);
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    unsigned char pub65[65];
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub65, 65, &n);
    BIGNUM *bd = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &bd);
    Bytes d(32);
    BN_bn2binpad(bd, d.data(), 32);
    BN_clear_free(bd);

    /* 121 to 128 bytes need 104 + L answer bytes. */
    Bytes plain = Random(128);
    unsigned char out[300];
    unsigned int len = sizeof(out);
    // 128 plaintext bytes give a 232-byte answer, which Sm2DecryptAnswer turns back into the
    // plaintext.
    ASSERT_EQ(0u, ctx.GetAPDUCrypto()->ExtSM2Encrypt(pub65 + 1, 64, plain.data(), 128, out, &len));
    ASSERT_EQ(232u, len);
    Bytes answer(out, out + len);
    EXPECT_EQ(plain, Sm2DecryptAnswer(key, answer));

    /* Decrypt: X Y C3, L, C2 (the middleware's input form), L ≤ 120. */
    len = sizeof(out);
    ASSERT_EQ(0u, ctx.GetAPDUCrypto()->ExtSM2Encrypt(pub65 + 1, 64, plain.data(), 100, out, &len));
    // Dropping the 4-byte bit length leaves the decrypt input form, so 100 plaintext bytes make a
    // 200-byte input.
    Bytes input(out + 4, out + len);
    len = sizeof(out);
    ASSERT_EQ(0u, ctx.GetAPDUCrypto()->ExtSM2Decrypt(d.data(), 32, input.data(), (unsigned int)input.size(), out, &len));
    // The plaintext follows a 4-byte prefix, so 100 bytes come back as a 104-byte answer.
    ASSERT_EQ(104u, len);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 100), Bytes(out + 4, out + 104));

    Bytes e = Random(32);
    len = sizeof(out);
    // An external private key signs e as given, and the result is checked the same way as on-token
    // signatures.
    ASSERT_EQ(0u, ctx.GetAPDUCrypto()->ExtSM2SignHash(d.data(), 32, e.data(), 32, out, &len));
    ASSERT_EQ(64u, len);
    EXPECT_TRUE(Sm2VerifyE(key, e, Bytes(out, out + 64)));
    EVP_PKEY_free(key);
}

/* ---- the on-token cipher handle ---- */

struct HandleCase {
    // Test-name suffix returned by the instantiation's name generator.
    const char *name;
    // 1 or 2; Sm4 treats 1 as ECB and any other value as CBC, and the handle gets the same value.
    unsigned char mode;
    // Plaintext length in bytes.
    unsigned int len;
    unsigned int piece;  /* update size; 0: all at once */
};

class CipherHandleVTokenTest : public TokenDataTest, public ::testing::WithParamInterface<HandleCase> {};

/* Feeds data through a handle in pieces; the total output. */
Bytes RunCipher(CSymKeyHandle &h, const Bytes &in, unsigned int piece)
{
    Bytes out;
    size_t at = 0;
    // The do-while calls Update at least once, even for empty input. With piece 7 over 300 bytes
    // it makes 42 calls of 7 bytes and one of 6.
    do {
        size_t n = piece == 0 ? in.size() - at : std::min<size_t>(piece, in.size() - at);
        unsigned char buf[512];
        unsigned int len = sizeof(buf);
        EXPECT_EQ(0u, h.Update(const_cast<unsigned char *>(in.data()) + at, (unsigned int)n, buf, &len));
        out.insert(out.end(), buf, buf + len);
        at += n;
    } while (at < in.size());
    // Final gets room for one 16-byte block.
    unsigned char buf[16];
    unsigned int len = sizeof(buf);
    EXPECT_EQ(0u, h.Final(buf, &len));
    out.insert(out.end(), buf, buf + len);
    return out;
}

TEST_P(CipherHandleVTokenTest, EqualsOpenSslSm4WithPkcs7)
{
    const HandleCase &c = GetParam();
    // The static counter gives each instance its own address, 50 to 62 over the 13 cases.
    static unsigned int s_addr = 50;
    Open(s_addr++);
    Bytes key = Random(16), iv(16, 0x5C), plain = Random(c.len);
    key[3] = 0x99;
    void *pv = nullptr;
    ASSERT_EQ(0u, CGMSymKeyHandle::Initialize(&ctx, SC_ALG_SM4, SYM_CRYPT_ENCRYPT, c.mode, key.data(), iv.data(), &pv));
    CSymKeyHandle *h = static_cast<CSymKeyHandle *>(pv);
    // The expected output is PKCS #7 padded, so 0 bytes give 16, 17 give 32 and 300 give 304.
    Bytes expect = Sm4(true, c.mode, key, c.mode == SC_MODE_CBC ? iv : Bytes(), plain, true);
    Bytes cipher = RunCipher(*h, plain, c.piece);
    EXPECT_EQ(expect, cipher);
    // The same handle is re-initialised for decryption with the original IV.
    ASSERT_EQ(0u, h->Init(SC_ALG_SM4, SYM_CRYPT_DECRYPT, c.mode, iv.data(), 1));
    // Decryption uses pieces 3 bytes larger (10, 16 or 36) so the chunk boundaries differ from
    // those used to encrypt.
    EXPECT_EQ(plain, RunCipher(*h, cipher, c.piece == 0 ? 0 : c.piece + 3));
    /* The one-shot encryption of the base runs through the same slots. */
    ASSERT_EQ(0u, h->Init(SC_ALG_SM4, SYM_CRYPT_ENCRYPT, c.mode, iv.data(), 1));
    // One spare block leaves room for the padding.
    Bytes once(c.len + 16);
    unsigned int len = (unsigned int)once.size();
    ASSERT_EQ(0u, h->Encrypt(plain.data(), c.len, once.data(), &len));
    once.resize(len);
    EXPECT_EQ(expect, once);
    // The handle returned by Initialize is deleted here by the test.
    delete h;
}

// Lengths 0, 15, 16, 17 and 300 cover empty input, under one block, exactly one block and more
// than one block in ECB and CBC, plus chunked runs with 7, 13 and 33-byte pieces.
INSTANTIATE_TEST_SUITE_P(
    Lengths, CipherHandleVTokenTest,
    ::testing::Values(HandleCase{"ecb_0", 1, 0, 0}, HandleCase{"ecb_15", 1, 15, 0}, HandleCase{"ecb_16", 1, 16, 0},
                      HandleCase{"ecb_17", 1, 17, 0}, HandleCase{"ecb_300", 1, 300, 0},
                      HandleCase{"ecb_300_pieces", 1, 300, 7}, HandleCase{"cbc_0", 2, 0, 0},
                      HandleCase{"cbc_15", 2, 15, 0}, HandleCase{"cbc_16", 2, 16, 0}, HandleCase{"cbc_17", 2, 17, 0},
                      HandleCase{"cbc_300", 2, 300, 0}, HandleCase{"cbc_300_pieces", 2, 300, 13},
                      HandleCase{"cbc_300_blocks", 2, 300, 33}),
    [](const ::testing::TestParamInfo<HandleCase> &i) { return std::string(i.param.name); });

}  // namespace
