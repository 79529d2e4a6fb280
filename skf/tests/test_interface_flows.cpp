// The SKF interface end to end, as an application uses it: only skf.h and
// the shared library, against the virtual token (bus 27, one address per
// test), with OpenSSL as the independent side.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "skf/skf.h"
#include "SarnCore/tests/DevMutexProbe.h"
#include "log/ResultCodes.h"
#include "SoftCrypto/tests/GuardedBytes.h"
#include "skf/tests/FailingAllocator.h"
#include "skf/tests/InterfaceLog.h"
#include "skf/tests/InterfaceOracle.h"
#include "vtoken/testkit/VTokenTestKit.h"

// Declared here so that posix_spawn in CLockPeer can hand the lock peer this process's own
// environment.
extern char **environ;

using skftest::Bytes;

namespace {

// Every token in this file sits on this bus. A test tells its tokens apart by address alone, so a
// test that adds two tokens must give them two addresses.
const unsigned int FLOWS_BUS = 27;
// sizeof(USER_PIN) counts the terminator, so each writable copy made from it is 9 bytes: 8
// characters and the NUL the SKF calls read up to.
const char USER_PIN[] = "12345678";

// The fixture owns one vtoken::Daemon that hosts every token a test adds, plus the SKF handles the
// test opened through the helpers below. A test that closes one of those handles itself must null
// the member or call Forget, or the destructor will close it a second time.
class SkfFlow : public ::testing::Test {
protected:
    // Handles close children first: keys, then containers, then the application, then the device.
    // Member destructors run after this body, so m_daemon and its tokens still exist while these
    // calls reach them.
    ~SkfFlow() override
    {
        for (HANDLE h : m_vecKeys) SKF_CloseHandle(h);
        for (HCONTAINER h : m_vecContainers) SKF_CloseContainer(h);
        if (m_hApp != nullptr) SKF_CloseApplication(m_hApp);
        if (m_hDev != nullptr) SKF_DisConnectDev(m_hDev);
    }

    // Serial(5) gives "VTSKFI5". The daemon's per-token calls (Unplug, Exchanges, UserRetriesLeft,
    // WaitForHotplugWatcher) find a token by this serial, while SKF calls find it by the name from
    // NameOf.
    std::string Serial(unsigned int ulAddr) const { return "VTSKFI" + std::to_string(ulAddr); }

    std::string NameOf(unsigned int ulAddr) const { return vtoken::RunDeviceName(FLOWS_BUS, ulAddr); }

    /* The device id of the token at ulAddr: (pid << 16) | (bus << 8) | address. */
    unsigned int DeviceIdOf(unsigned int ulAddr) const { return vtoken::RunDeviceId(FLOWS_BUS, ulAddr); }

    // Creates a token in the daemon but does not connect to it. ulAlg goes to the token's
    // algorithm byte as it is. extraArgs is moved into the options, so a caller's vector is left
    // empty.
    std::string AddToken(unsigned int ulAddr, unsigned int ulAlg = 0x13, std::vector<std::string> extraArgs = {})
    {
        vtoken::TokenOptions opts;
        opts.serial = Serial(ulAddr);
        opts.bus = vtoken::RunBus(FLOWS_BUS);
        opts.address = ulAddr;
        opts.algByte = ulAlg;
        opts.userPin = USER_PIN;
        opts.extraArgs = std::move(extraArgs);
        m_daemon.CreateToken(opts);
        return NameOf(ulAddr);
    }

    /* Connects m_hDev to a new token at ulAddr. */
    bool Connect(unsigned int ulAddr, unsigned int ulAlg = 0x13)
    {
        // EXPECT_EQ is used rather than ASSERT_EQ because gtest's ASSERT macros return void and
        // cannot appear in a function that returns bool. Callers wrap Connect in ASSERT_TRUE to
        // stop the test.
        std::string strName = AddToken(ulAddr, ulAlg);
        ULONG ulRet = SKF_ConnectDev(const_cast<char *>(strName.c_str()), &m_hDev);
        EXPECT_EQ(SAR_OK, ulRet);
        return ulRet == SAR_OK;
    }

    ULONG OpenApplication()
    {
        // The name is copied into a writable array because SKF_OpenApplication takes a non-const
        // char pointer. The handle is stored in m_hApp, where the destructor closes it.
        char szApp[] = "Tola";
        return SKF_OpenApplication(m_hDev, szApp, &m_hApp);
    }

    ULONG VerifyUserPin()
    {
        // The PIN is copied for the same reason as the application name: the interface takes char
        // *. The retry count the call reports is thrown away.
        char szPin[sizeof(USER_PIN)];
        memcpy(szPin, USER_PIN, sizeof(USER_PIN));
        ULONG ulRetry = 0;
        return SKF_VerifyPIN(m_hApp, USER_TYPE, szPin, &ulRetry);
    }

    ULONG CreateContainer(const char *pszName, HCONTAINER *phContainer)
    {
        // A std::string gives a writable copy of the name. A container is recorded for closing
        // only when its creation succeeded, so a failed call leaves nothing for the destructor.
        std::string strName = pszName;
        ULONG ulRet = SKF_CreateContainer(m_hApp, &strName[0], phContainer);
        if (ulRet == SAR_OK) m_vecContainers.push_back(*phContainer);
        return ulRet;
    }

    /* A key handle of ulAlg on m_hDev, kept for closing; null when refused. */
    HANDLE SymmKey(const Bytes &key, ULONG ulAlg)
    {
        // A refused SetSymmKey records a failure but still returns: hKey stays null and the
        // caller's ASSERT_NE stops the test. The const_cast is there only because the call takes
        // BYTE *.
        HANDLE hKey = nullptr;
        EXPECT_EQ(SAR_OK, SKF_SetSymmKey(m_hDev, const_cast<BYTE *>(key.data()), ulAlg, &hKey));
        return hKey != nullptr ? Keep(hKey) : nullptr;
    }

    /* Cipher parameters with a 16-byte IV and no padding. */
    static BLOCKCIPHERPARAM CbcParam(const Bytes &iv)
    {
        // Zero-initialisation leaves PaddingType 0, which is no padding. Exactly the first 16
        // bytes of iv are read, so iv must hold at least 16.
        BLOCKCIPHERPARAM param = {};
        memcpy(param.IV, iv.data(), 16);
        param.IVLen = 16;
        return param;
    }

    // Returns its argument, so a call can be wrapped in place and its handle is still closed by
    // the destructor.
    HANDLE Keep(HANDLE h)
    {
        m_vecKeys.push_back(h);
        return h;
    }

    // Removes only the first matching entry. It is used after a test closes a kept handle itself,
    // so that the destructor does not close it again.
    void Forget(HANDLE h)
    {
        for (auto it = m_vecKeys.begin(); it != m_vecKeys.end(); ++it)
            if (*it == h) {
                m_vecKeys.erase(it);
                return;
            }
    }

    // Declared first among the members, so it is destroyed last, after the handle vectors.
    vtoken::Daemon m_daemon;
    DEVHANDLE m_hDev = nullptr;
    HAPPLICATION m_hApp = nullptr;
    // Containers that CreateContainer opened, closed by the destructor before m_hApp.
    std::vector<HCONTAINER> m_vecContainers;
    // Key, MAC and hash handles passed through Keep, closed first of all by the destructor.
    std::vector<HANDLE> m_vecKeys;
};

/* ---- Devices ---- */

TEST_F(SkfFlow, ListsConnectsAndDescribesTheToken)
{
    // The connection itself matters little here. What matters is that the token at address 1
    // exists, so the enumeration and state queries below can find it.
    ASSERT_TRUE(Connect(1));
    std::string strName = NameOf(1);
    char szList[1024];
    ULONG ulSize = 0;
    // A null buffer makes SKF_EnumDev a size query: only ulSize is filled, and the second call
    // with a buffer must report the same size.
    ASSERT_EQ(SAR_OK, SKF_EnumDev(TRUE, nullptr, &ulSize));
    ASSERT_LE(ulSize, sizeof(szList));
    ULONG ulSize2 = sizeof(szList);
    ASSERT_EQ(SAR_OK, SKF_EnumDev(FALSE, szList, &ulSize2));
    EXPECT_EQ(ulSize, ulSize2);
    // std::string(szList) stops at the first NUL, so this checks that the first name in the list
    // is this token's.
    EXPECT_EQ(strName, std::string(szList));

    // ulState starts at 7, which is neither state, so a call that returns SAR_OK without writing
    // would fail the next check.
    ULONG ulState = 7;
    EXPECT_EQ(SAR_OK, SKF_GetDevState(&strName[0], &ulState));
    EXPECT_EQ(DEV_PRESENT_STATE, ulState);
    // Two characters are cut from the end of the name, and the test expects the shorter string
    // still to find the present token.
    std::string strPrefix = strName.substr(0, strName.size() - 2);
    EXPECT_EQ(SAR_OK, SKF_GetDevState(&strPrefix[0], &ulState));
    EXPECT_EQ(DEV_PRESENT_STATE, ulState);
    // Nothing was created at address 99. The query still succeeds and reports the device as absent
    // rather than failing.
    std::string strOther = NameOf(99);
    EXPECT_EQ(SAR_OK, SKF_GetDevState(&strOther[0], &ulState));
    EXPECT_EQ(DEV_ABSENT_STATE, ulState);

    DEVINFO info;
    // Filling with 0xA5 makes any field the call leaves unwritten stand out. The label is read
    // over its full declared size, so the check needs a NUL inside it.
    memset(&info, 0xA5, sizeof(info));
    ASSERT_EQ(SAR_OK, SKF_GetDevInfo(m_hDev, &info));
    EXPECT_STREQ("Brio Virtual Token", std::string(info.Label, sizeof(info.Label)).c_str());
    EXPECT_EQ(128u, static_cast<ULONG>(info.MaxECCBufferSize));  /* packed: copied out */
    EXPECT_EQ(256u, static_cast<ULONG>(info.MaxBufferSize));

    // 33 'L's plus a terminator are refused as too long. Moving the terminator to index 32 leaves
    // 32 characters, which are accepted. The read-back compares those 32 characters with all of
    // Label, so it passes only if Label is 32 bytes and holds every one of them.
    char szLong[34];
    memset(szLong, 'L', 33);
    szLong[33] = '\0';
    EXPECT_EQ(SAR_INDATALENERR, SKF_SetLabel(m_hDev, szLong));
    szLong[32] = '\0';
    EXPECT_EQ(SAR_OK, SKF_SetLabel(m_hDev, szLong));
    ASSERT_EQ(SAR_OK, SKF_GetDevInfo(m_hDev, &info));
    EXPECT_EQ(std::string(szLong), std::string(info.Label, sizeof(info.Label)));

    // 300 bytes is more than the 256 that MaxBufferSize reported just above. An all-zero result
    // would fail, and for 300 random bytes that is vanishingly unlikely.
    Bytes random(300, 0);
    EXPECT_EQ(SAR_OK, SKF_GenRandom(m_hDev, random.data(), static_cast<ULONG>(random.size())));
    EXPECT_NE(Bytes(300, 0), random);
}

/* Every caller string is read only as far as the longest the function
 * takes (plus one character): a name without a terminator that ends at an
 * unreadable page is refused with the function's length code. */
TEST_F(SkfFlow, UnterminatedStringsAreReadWithinTheirLimit)
{
    // The application is opened first so that the PIN, file and container cases below have a valid
    // handle, and the only fault in each call is the string.
    ASSERT_TRUE(Connect(46));
    ASSERT_EQ(SAR_OK, OpenApplication());
    // A whole page of 'n' with no NUL anywhere. Reading past its end touches memory the test
    // arranged to be inaccessible, so a call that scanned for a terminator would crash instead of
    // answering.
    oracle::GuardedBytes page(4096, Bytes(4096, 'n'));
    ASSERT_NE(nullptr, page.Data());
    char *psz = page.As<char>();
    // szPin and szNew are well formed, so each ChangePIN case has exactly one unterminated
    // argument: the old PIN in one case, the new PIN in the other.
    char szPin[sizeof(USER_PIN)], szNew[] = "abc12345";
    memcpy(szPin, USER_PIN, sizeof(USER_PIN));
    DEVHANDLE hDev = nullptr;
    HANDLE hOut = nullptr;
    ULONG ul = 0;
    FILEATTRIBUTE info;
    BYTE ab[16] = {};
    // Plain copies of the fixture handles, so the lambdas below, which capture by reference, refer
    // to these locals.
    DEVHANDLE d = m_hDev;
    HAPPLICATION a = m_hApp;
    // Each case names the call for failure messages, gives the code it must return, and makes the
    // call with psz in the string position.
    struct Case {
        const char *pszCall;
        ULONG ulCode;
        std::function<ULONG()> fnCall;
    } cases[] = {
        {"SKF_ConnectDev", SAR_NAMELENERR, [&] { return SKF_ConnectDev(psz, &hDev); }},
        {"SKF_GetDevState", SAR_NAMELENERR, [&] { return SKF_GetDevState(psz, &ul); }},
        {"SKF_SetLabel", SAR_INDATALENERR, [&] { return SKF_SetLabel(d, psz); }},
        {"SKF_CreateApplication", SAR_NOTSUPPORTYETERR,
         [&] { return SKF_CreateApplication(d, psz, psz, 3, psz, 3, 0, &hOut); }},
        {"SKF_DeleteApplication", SAR_NOTSUPPORTYETERR, [&] { return SKF_DeleteApplication(d, psz); }},
        {"SKF_OpenApplication", SAR_APPLICATION_NOT_EXISTS, [&] { return SKF_OpenApplication(d, psz, &hOut); }},
        {"SKF_VerifyPIN", SAR_INDATALENERR, [&] { return SKF_VerifyPIN(a, USER_TYPE, psz, &ul); }},
        {"SKF_ChangePIN old", SAR_PIN_LEN_RANGE, [&] { return SKF_ChangePIN(a, USER_TYPE, psz, szNew, &ul); }},
        {"SKF_ChangePIN new", SAR_PIN_LEN_RANGE, [&] { return SKF_ChangePIN(a, USER_TYPE, szPin, psz, &ul); }},
        {"SKF_UnblockPIN", SAR_NOTSUPPORTYETERR, [&] { return SKF_UnblockPIN(a, psz, psz, &ul); }},
        {"SKF_CreateFile", SAR_NAMELENERR, [&] { return SKF_CreateFile(a, psz, 16, 0xFF, 0xFF); }},
        {"SKF_DeleteFile", SAR_NAMELENERR, [&] { return SKF_DeleteFile(a, psz); }},
        {"SKF_GetFileInfo", SAR_NAMELENERR, [&] { return SKF_GetFileInfo(a, psz, &info); }},
        {"SKF_ReadFile", SAR_NAMELENERR, [&] { return SKF_ReadFile(a, psz, 0, 4, ab, &ul); }},
        {"SKF_WriteFile", SAR_NAMELENERR, [&] { return SKF_WriteFile(a, psz, 0, ab, 4); }},
        {"SKF_CreateContainer", SAR_NAMELENERR, [&] { return SKF_CreateContainer(a, psz, &hOut); }},
        {"SKF_OpenContainer", SAR_NAMELENERR, [&] { return SKF_OpenContainer(a, psz, &hOut); }},
        {"SKF_DeleteContainer", SAR_NAMELENERR, [&] { return SKF_DeleteContainer(a, psz); }},
    };
    // After every case hDev and hOut must still be null, so no refused call handed out a device,
    // application or container handle.
    for (const Case &c : cases) {
        EXPECT_EQ(c.ulCode, c.fnCall()) << c.pszCall;
        EXPECT_EQ(nullptr, hDev) << c.pszCall;
        EXPECT_EQ(nullptr, hOut) << c.pszCall;
    }
    /* The user PIN was never tried. */
    ULONG ulMax = 0, ulRemain = 0;
    // If any VerifyPIN or ChangePIN case had reached the token as a wrong PIN, ulRemain would be
    // below ulMax.
    BOOL bDefault = FALSE;
    ASSERT_EQ(SAR_OK, SKF_GetPINInfo(m_hApp, USER_TYPE, &ulMax, &ulRemain, &bDefault));
    EXPECT_EQ(ulMax, ulRemain);
}

/* A raw command is one frame at the most: a longer one is refused before
 * a byte of it is read or sent. */
TEST_F(SkfFlow, TransmitRefusesACommandLongerThanAFrame)
{
    // Connecting is the whole setup: SKF_Transmit needs only a device handle.
    ASSERT_TRUE(Connect(15));
    // One page. Last(n) places the frame in its final n bytes, so a read of more than the 8 frame
    // bytes runs off the end of the page.
    oracle::GuardedBytes page(4096);
    ASSERT_NE(nullptr, page.Data());
    /* GetDevInfo, plain: B0 04 00 00, no body, Le 288 */
    const BYTE abFrame[] = {0xB0, 0x04, 0x00, 0x00, 0x00, 0x00, 0x01, 0x20};
    BYTE *pbFrame = page.Last(sizeof(abFrame));
    memcpy(pbFrame, abFrame, sizeof(abFrame));
    // The answer buffer is filled with 0xA5 so that any byte a refused call writes shows up.
    Bytes answer(1024, 0xA5);
    // 4097 is one byte over the 4096-byte page and 0x7FFFFFFF is near 2 GiB. Both are refused with
    // SAR_INDATALENERR, with ulAnswer and every answer byte left as they were.
    for (ULONG ulLen : {0x7FFFFFFFu, 4097u}) {
        ULONG ulAnswer = static_cast<ULONG>(answer.size());
        EXPECT_EQ(SAR_INDATALENERR, SKF_Transmit(m_hDev, pbFrame, ulLen, answer.data(), &ulAnswer)) << ulLen;
        EXPECT_EQ(answer.size(), ulAnswer) << ulLen;
        EXPECT_EQ(Bytes(1024, 0xA5), answer) << ulLen;
    }
    /* The token heard nothing of them: the frame itself is answered. */
    ULONG ulAnswer = static_cast<ULONG>(answer.size());
    // The same 8 bytes with their true length succeed. This shows the token itself was working, so
    // the refusals above came from the length check alone.
    ASSERT_EQ(SAR_OK, SKF_Transmit(m_hDev, pbFrame, sizeof(abFrame), answer.data(), &ulAnswer));
    // 288 is the frame's Le of 0x0120. The answer holds 4 bytes beyond that, and it starts with
    // the status 90 00 checked next.
    ASSERT_EQ(4u + 288u, ulAnswer);
    EXPECT_EQ(0x90, answer[0]);
    EXPECT_EQ(0x00, answer[1]);
}

TEST_F(SkfFlow, DisconnectedDeviceHandlesAreRefusedButClose)
{
    // The application is opened before the disconnect, so its handle outlives the device it
    // belongs to.
    ASSERT_TRUE(Connect(2));
    ASSERT_EQ(SAR_OK, OpenApplication());
    DEVHANDLE hDev = m_hDev;
    // hDev keeps the old value for the checks below, and m_hDev is nulled so the destructor does
    // not disconnect a second time.
    ASSERT_EQ(SAR_OK, SKF_DisConnectDev(hDev));
    m_hDev = nullptr;
    ULONG ulMax = 0, ulRemain = 0;
    BOOL bDefault = FALSE;
    // An application handle whose device was disconnected is refused as an invalid handle, not
    // passed on to the token.
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_GetPINInfo(m_hApp, USER_TYPE, &ulMax, &ulRemain, &bDefault));
    BYTE ab[8];
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_GenRandom(hDev, ab, sizeof(ab)));
    // A second disconnect of the same handle is refused. Closing the orphaned application still
    // succeeds, and m_hApp is nulled so the destructor does not close it again.
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_DisConnectDev(hDev));
    EXPECT_EQ(SAR_OK, SKF_CloseApplication(m_hApp));
    m_hApp = nullptr;
}

TEST_F(SkfFlow, ExternalSm2KeysAgreeWithOpenSsl)
{
    // No application or PIN is needed: every call here takes the key from the caller, and OpenSSL
    // makes and checks the other side.
    ASSERT_TRUE(Connect(3));
    skftest::PkeyPtr key = skftest::Sm2Generate();
    ECCPUBLICKEYBLOB pub = skftest::Sm2PublicKeyBlob(key.get());
    ECCPRIVATEKEYBLOB pri = skftest::Sm2PrivateBlob(key.get());
    // A 32-byte value signed and verified directly as the digest e, with no hashing on either
    // side.
    Bytes e = skftest::RandomBytes(32);

    /* An OpenSSL signature verifies on the SKF side, and a changed one does not. */
    ECCSIGNATUREBLOB sig = skftest::Sm2SignDigest(key.get(), e);
    // Both verify entry points accept the same OpenSSL signature. Flipping the lowest bit of the
    // last byte of s must then make the second one fail.
    ASSERT_EQ(SAR_OK, SKF_ExtECCVerify(m_hDev, &pub, e.data(), 32, &sig));
    EXPECT_EQ(SAR_OK, SKF_ECCVerify(m_hDev, &pub, e.data(), 32, &sig));
    sig.s[63] ^= 1;
    EXPECT_NE(SAR_OK, SKF_ECCVerify(m_hDev, &pub, e.data(), 32, &sig));

    /* A signature made with the caller's key verifies with OpenSSL. */
    ECCSIGNATUREBLOB made = {};
    // The SKF side signs with the caller's private blob, and OpenSSL checks the result with the
    // public half of the same key.
    ASSERT_EQ(SAR_OK, SKF_ExtECCSign(m_hDev, &pri, e.data(), 32, &made));
    EXPECT_TRUE(skftest::Sm2VerifyDigest(key.get(), e, made));

    /* Encryption to the key decrypts with OpenSSL, and back. */
    Bytes plain = skftest::RandomBytes(40);
    // The cipher blob has a fixed-size Cipher array at its end, so the record gets room beyond
    // sizeof(ECCCIPHERBLOB) for the 40 bytes of ciphertext.
    Bytes record(sizeof(ECCCIPHERBLOB) + plain.size(), 0);
    ECCCIPHERBLOB *pCipher = reinterpret_cast<ECCCIPHERBLOB *>(record.data());
    ASSERT_EQ(SAR_OK, SKF_ExtECCEncrypt(m_hDev, &pub, plain.data(), static_cast<ULONG>(plain.size()), pCipher));
    EXPECT_EQ(plain, skftest::Sm2Decrypt(key.get(), pCipher));
    Bytes theirs = skftest::Sm2Encrypt(key.get(), plain);
    ULONG ulPlain = 0;
    // A null output buffer makes the first decrypt a size query that only sets ulPlain. The second
    // call fills a buffer of that size, and resize trims to the length it reports.
    ASSERT_EQ(SAR_OK, SKF_ExtECCDecrypt(m_hDev, &pri, reinterpret_cast<ECCCIPHERBLOB *>(theirs.data()), nullptr,
                                        &ulPlain));
    Bytes decrypted(ulPlain);
    ASSERT_EQ(SAR_OK, SKF_ExtECCDecrypt(m_hDev, &pri, reinterpret_cast<ECCCIPHERBLOB *>(theirs.data()),
                                        decrypted.data(), &ulPlain));
    decrypted.resize(ulPlain);
    EXPECT_EQ(plain, decrypted);
    // The private key blob lives on the stack and is wiped before the test returns.
    OPENSSL_cleanse(&pri, sizeof(pri));
}

TEST_F(SkfFlow, ExternalRsaPublicKeyOperationsAgreeWithOpenSsl)
{
    // RSA public-key operations need only the device handle and the caller's public blob.
    ASSERT_TRUE(Connect(4));
    skftest::PkeyPtr key = skftest::RsaGenerate(2048);
    RSAPUBLICKEYBLOB pub = skftest::RsaPublicBlob(key.get());
    Bytes in = skftest::RandomBytes(256);
    // A 2048-bit modulus has its top bit set, so its first byte is at least 0x80. A first byte of
    // 0x01 keeps the raw input below the modulus, as unpadded RSA requires.
    in[0] = 0x01;
    Bytes out(256);
    ULONG ulOut = static_cast<ULONG>(out.size());
    ASSERT_EQ(SAR_OK, SKF_ExtRSAPubKeyOperation(m_hDev, &pub, in.data(), 256, out.data(), &ulOut));
    EXPECT_EQ(skftest::RsaPublic(key.get(), in, RSA_NO_PADDING), Bytes(out.begin(), out.begin() + ulOut));

    Bytes data = skftest::RandomBytes(35);
    Bytes sig = skftest::RsaSignPkcs1(key.get(), data);
    // RSAVerify is handed the 35 raw data bytes and the PKCS#1 signature OpenSSL made over them.
    // Flipping one data bit gives the specific SAR_HASHNOTEQUALERR, not a generic failure.
    EXPECT_EQ(SAR_OK, SKF_RSAVerify(m_hDev, &pub, data.data(), 35, sig.data(), static_cast<ULONG>(sig.size())));
    data[0] ^= 1;
    EXPECT_EQ(SAR_HASHNOTEQUALERR,
              SKF_RSAVerify(m_hDev, &pub, data.data(), 35, sig.data(), static_cast<ULONG>(sig.size())));
}

TEST_F(SkfFlow, DeviceEventsReportLeavingAndArrivingTokensAndEndOnCancel)
{
    // The token is added but no handle is connected, so unplugging it later does not leave the
    // fixture with a handle to a gone device.
    std::string strName = AddToken(5);
    std::atomic<bool> bDone{false};
    char szName[256] = {};
    // ulEvent starts at 99, which is neither event, so the check below proves the wait wrote it.
    ULONG ulLen = sizeof(szName), ulEvent = 99, ulRet = 0;
    // The wait blocks, so it runs in its own thread. bDone is atomic because this thread polls it.
    std::thread wait([&] {
        ulRet = SKF_WaitForDevEvent(szName, &ulLen, &ulEvent);
        bDone = true;
    });
    /* An unplug before the wait has registered would go unseen. */
    EXPECT_TRUE(m_daemon.WaitForHotplugWatcher(Serial(5))) << "the wait did not register";
    m_daemon.Unplug(Serial(5));
    // Polls for up to 500 × 10 ms = 5 s. If the event never comes, the wait is cancelled so that
    // join cannot hang the test.
    for (int i = 0; i < 500 && !bDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!bDone) SKF_CancelWaitForDevEvent();
    wait.join();
    EXPECT_EQ(SAR_OK, ulRet);
    EXPECT_EQ(static_cast<ULONG>(SKF_DEV_EVENT_REMOVED), ulEvent);
    // ulLen comes back as the length of the name written, and szName is not necessarily
    // NUL-terminated, so the name is built from both.
    EXPECT_EQ(strName, std::string(szName, ulLen));

    /* A wait that another thread cancels ends with no event.  The finished
     * wait's record stays until a cancel; it is ended first, so that the
     * cancel below can only meet the new wait, and that cancel, refused
     * while the new wait has not begun, is repeated until it is taken. */
    EXPECT_EQ(SAR_OK, SKF_CancelWaitForDevEvent());
    // State is reset before the second wait so that its results cannot be confused with the first.
    bDone = false;
    ulEvent = 99;
    std::thread cancelled([&] {
        // ulLen is reset inside the thread, because the first wait left it at the first name's
        // length.
        ulLen = sizeof(szName);
        ulRet = SKF_WaitForDevEvent(szName, &ulLen, &ulEvent);
        bDone = true;
    });
    // The loop spins while cancel answers SAR_NOT_EVENTERR, meaning the new wait has not
    // registered yet. The first other answer must be SAR_OK.
    ULONG ulCancel;
    while ((ulCancel = SKF_CancelWaitForDevEvent()) == SAR_NOT_EVENTERR) std::this_thread::yield();
    EXPECT_EQ(SAR_OK, ulCancel);
    cancelled.join();
    EXPECT_EQ(SAR_OK, ulRet);
    // A cancelled wait still returns SAR_OK, but with event 0.
    EXPECT_EQ(0u, ulEvent);
}

/* The lock peer: a process of its own that connects to a token and holds
 * its device lock (lock_peer.c); Say sends it a line, Line reads its next. */
class CLockPeer {
public:
    // Two pipes: the read end of toPeer becomes the child's stdin and the write end of fromPeer
    // its stdout. The child closes the ends it does not use.
    explicit CLockPeer(std::string strName)
    {
        int toPeer[2], fromPeer[2];
        // If either pipe fails the object is left with m_pid -1 and no descriptors, so Say returns
        // false, Line returns "", and the destructor has nothing to release.
        if (pipe(toPeer) != 0) return;
        if (pipe(fromPeer) != 0) {
            close(toPeer[0]);
            close(toPeer[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toPeer[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromPeer[1], 1);
        posix_spawn_file_actions_addclose(&actions, toPeer[1]);
        posix_spawn_file_actions_addclose(&actions, fromPeer[0]);
        // argv[1] is the token name. It points into the by-value parameter, which lives until the
        // constructor returns, after posix_spawn has copied it.
        char *argv[] = {const_cast<char *>(SKF_LOCK_PEER), &strName[0], nullptr};
        // A failed spawn leaves m_pid at -1, but the pipe ends below are still kept, and closed by
        // the destructor.
        if (posix_spawn(&m_pid, SKF_LOCK_PEER, &actions, nullptr, argv, environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes the child's ends. Once the child exits no writer remains on fromPeer,
        // so Line sees end of file instead of blocking forever.
        close(toPeer[0]);
        close(fromPeer[1]);
        m_fdTo = toPeer[1];
        m_pFrom = fdopen(fromPeer[0], "r");
    }
    ~CLockPeer()
    {
        // A peer that is still running is killed and reaped, so no zombie outlives the test.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            Wait();
        }
        if (m_pFrom != nullptr) fclose(m_pFrom);
        if (m_fdTo >= 0) close(m_fdTo);
    }
    CLockPeer(const CLockPeer &) = delete;
    CLockPeer &operator=(const CLockPeer &) = delete;

    // True only when the whole line went out in one write.
    bool Say(const char *pszLine) { return write(m_fdTo, pszLine, strlen(pszLine)) == (ssize_t)strlen(pszLine); }
    std::string Line()
    {
        char szLine[64] = {};
        // fgets keeps at most 63 characters, including the newline. End of file, a read error or a
        // missing stream all give "".
        return m_pFrom != nullptr && fgets(szLine, sizeof(szLine), m_pFrom) != nullptr ? szLine : "";
    }
    /* Its exit status; -1 when it did not end normally. */
    int Wait()
    {
        int nStatus = 0;
        // m_pid is cleared before waiting, so a second Wait, or the destructor after Kill, does
        // not wait on the same child again.
        pid_t pid = m_pid;
        m_pid = -1;
        if (pid <= 0 || waitpid(pid, &nStatus, 0) != pid || !WIFEXITED(nStatus)) return -1;
        return WEXITSTATUS(nStatus);
    }
    /* Ends it at once, as a crash would. */
    void Kill()
    {
        // Kill always reaps through Wait, even if the peer had already exited.
        if (m_pid > 0) kill(m_pid, SIGKILL);
        Wait();
    }

private:
    pid_t m_pid = -1;
    int m_fdTo = -1;
    FILE *m_pFrom = nullptr;
};

/* A call on a device in a thread of its own. */
class CBackgroundCall {
public:
    // The thread starts in the member initialiser. m_thread is declared after both atomics, so
    // they are initialised before the thread can touch them.
    explicit CBackgroundCall(DEVHANDLE hDev)
        : m_thread([this, hDev] {
              BYTE ab[16];
              m_ulRet = SKF_GenRandom(hDev, ab, sizeof(ab));
              m_bDone = true;
          })
    {
    }
    // Joining in the destructor keeps a joinable std::thread from being destroyed, which would
    // call std::terminate.
    ~CBackgroundCall() { Join(); }
    bool Done() const { return m_bDone.load(); }
    ULONG Join()
    {
        if (m_thread.joinable()) m_thread.join();
        return m_ulRet.load();
    }

private:
    std::atomic<bool> m_bDone{false};
    // 0xFFFFFFFF until the call returns, so a Join on a call that never finished does not look
    // like SAR_OK.
    std::atomic<ULONG> m_ulRet{0xFFFFFFFF};
    std::thread m_thread;
};

/* A process of its own holds the device lock; this one waits in its call
 * until the other releases it. */
TEST_F(SkfFlow, ALockHeldByAnotherProcessHoldsCallsBack)
{
    ASSERT_TRUE(Connect(6));
    BYTE abProbe[4];
    // This call runs while nobody holds the lock, so when the call below stalls, the only thing in
    // its way is the peer's lock.
    ASSERT_EQ(SAR_OK, SKF_GenRandom(m_hDev, abProbe, sizeof(abProbe)));
    CLockPeer peer(NameOf(6));
    std::string strLine = peer.Line();
    // rfind(prefix, 0) returns 0 only when the line starts with the prefix, so this checks that
    // the peer reports "locked" before anything else happens.
    ASSERT_EQ(0u, strLine.rfind("locked", 0)) << strLine;

    CBackgroundCall call(m_hDev);
    // Half a second is given for the call to finish. It must still be waiting when the time is up.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(call.Done());
    // "u" asks the peer to unlock. Its reply is checked before the blocked call is joined, so
    // SAR_OK here means the call went on after the release.
    ASSERT_TRUE(peer.Say("u\n"));
    strLine = peer.Line();
    EXPECT_EQ(0u, strLine.rfind("unlocked 00000000", 0)) << strLine;
    EXPECT_EQ(SAR_OK, call.Join());
    // Exit status 0 means the peer finished its own steps without error.
    EXPECT_EQ(0, peer.Wait());
}

/* The other process disconnects while it holds the lock and lives on: the
 * disconnect gives the lock back, so this one's waiting call goes on at
 * once, not when the lock's time-out ends it. */
TEST_F(SkfFlow, ADisconnectWhileLockedFreesTheDeviceForOtherProcesses)
{
    ASSERT_TRUE(Connect(47));
    // This token's connection made no call before the peer takes the lock.
    CLockPeer peer(NameOf(47));
    std::string strLine = peer.Line();
    ASSERT_EQ(0u, strLine.rfind("locked", 0)) << strLine;

    CBackgroundCall call(m_hDev);
    // "d" asks the peer to disconnect while it holds the lock. The peer stays alive, so a lock
    // freed only by process death would keep the call waiting.
    ASSERT_TRUE(peer.Say("d\n"));
    strLine = peer.Line();
    EXPECT_EQ(0u, strLine.rfind("disconnected 00000000", 0)) << strLine;
    // The call gets up to 5 s, polled every 20 ms, to finish after the peer's disconnect.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!call.Done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bool bReturned = call.Done();
    EXPECT_TRUE(bReturned) << "the call still waits for the lock of the disconnected peer";
    /* Still waiting: the peer's end releases the call (the mutex is robust). */
    if (!bReturned) peer.Kill();
    // Join is reached on both paths. If the call had to be freed by killing the peer, its result
    // is not checked.
    ULONG ulRet = call.Join();
    if (bReturned) {
        EXPECT_EQ(SAR_OK, ulRet);
        // "x" asks the peer to exit. Wait then checks that it ended cleanly.
        ASSERT_TRUE(peer.Say("x\n"));
        EXPECT_EQ(0, peer.Wait());
    }
}

/* ---- Access control ---- */

TEST_F(SkfFlow, PinsVerifyCountAndChange)
{
    ASSERT_TRUE(Connect(7));
    char szApps[16];
    ULONG ulSize = sizeof(szApps);
    // The list is "Tola", its NUL, then the list's closing NUL: 4 + 1 + 1 = 6 bytes.
    ASSERT_EQ(SAR_OK, SKF_EnumApplication(m_hDev, szApps, &ulSize));
    EXPECT_EQ(6u, ulSize);
    EXPECT_EQ(0, memcmp("Tola\0\0", szApps, 6));
    ASSERT_EQ(SAR_OK, OpenApplication());

    /* The whole BOOL is written, TRUE or FALSE. */
    ULONG ulMax = 0, ulRemain = 0;
    BOOL bDefault;
    // Every byte is set to 0xA5 first, so a call that wrote only part of the BOOL would leave a
    // value that is neither TRUE nor FALSE.
    memset(&bDefault, 0xA5, sizeof(bDefault));
    ASSERT_EQ(SAR_OK, SKF_GetPINInfo(m_hApp, USER_TYPE, &ulMax, &ulRemain, &bDefault));
    EXPECT_EQ(10u, ulMax);
    EXPECT_EQ(10u, ulRemain);
    EXPECT_TRUE(bDefault == TRUE || bDefault == FALSE) << std::hex << bDefault;

    char szWrong[] = "87654321";
    ULONG ulRetry = 0;
    // The first wrong PIN takes the count from 10 to 9. The right PIN then brings it back to 10,
    // as the GetPINInfo read after it shows.
    EXPECT_EQ(SAR_PIN_INCORRECT, SKF_VerifyPIN(m_hApp, USER_TYPE, szWrong, &ulRetry));
    EXPECT_EQ(9u, ulRetry);
    EXPECT_EQ(SAR_OK, VerifyUserPin());
    ASSERT_EQ(SAR_OK, SKF_GetPINInfo(m_hApp, USER_TYPE, &ulMax, &ulRemain, &bDefault));
    EXPECT_EQ(10u, ulRemain);

    char szOld[sizeof(USER_PIN)], szNew[] = "abc12345", szDigits[] = "11223344";
    memcpy(szOld, USER_PIN, sizeof(USER_PIN));
    // The change to "11223344" is refused and does not change the PIN, since the next change from
    // the old PIN succeeds.
    EXPECT_EQ(SAR_PIN_INVALID, SKF_ChangePIN(m_hApp, USER_TYPE, szOld, szDigits, &ulRetry));
    ASSERT_EQ(SAR_OK, SKF_ChangePIN(m_hApp, USER_TYPE, szOld, szNew, &ulRetry));
    // After the change the original PIN is wrong and the new one verifies. ClearSecureState then
    // drops the verified state.
    EXPECT_EQ(SAR_PIN_INCORRECT, VerifyUserPin());
    EXPECT_EQ(SAR_OK, SKF_VerifyPIN(m_hApp, USER_TYPE, szNew, &ulRetry));
    EXPECT_EQ(SAR_OK, SKF_ClearSecureState(m_hApp));
}

/* A token whose authentication key the product key did not sign gets no
 * session key: it connects and answers its plain commands, while every call
 * that needs the secure channel answers SAR_FAIL, at every try, before any
 * PIN reaches the token; each such call's log says why, in words. */
struct ForeignTokenCase {
    // Used as the name of the test instance.
    const char *pszName;
    unsigned int ulAddr;
    unsigned int ulAlg;
    // Combined into the expected log text, so the two token kinds look for different wording.
    const char *pszVerifyStep; /* the product-key check of this kind of token */
};

// gtest prints a parameter through operator<<, so failure messages show the case name and not raw
// bytes.
std::ostream &operator<<(std::ostream &os, const ForeignTokenCase &c) { return os << c.pszName; }

class SkfForeignToken : public SkfFlow, public ::testing::WithParamInterface<ForeignTokenCase> {};

TEST_P(SkfForeignToken, ConnectsButItsSecureCallsFailAndTheLogSaysWhy)
{
    const ForeignTokenCase &c = GetParam();
    // The log is started before the token is added, so that everything the calls below write is
    // captured.
    skftest::CInterfaceLog log;
    ASSERT_TRUE(log.Started());
    std::string strName = AddToken(c.ulAddr, c.ulAlg, {"--foreign-signature"});
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(&strName[0], &m_hDev));
    ASSERT_EQ(SAR_OK, OpenApplication());
    // The text each refused call must leave in the log. It names the verification step of this
    // token kind and the error code.
    const std::string strRefusal = skftest::CInterfaceLog::Failed(
        "SetSessionKey", std::string(c.pszVerifyStep) + ": the token's authentication key is not signed by the product key",
        NTE_BAD_SIGNATURE);
    ULONG ulMax = 0, ulRemain = 0;
    BOOL bDefault = FALSE;
    const std::pair<const char *, std::function<ULONG()>> calls[] = {
        {"SKF_VerifyPIN", [&] { return VerifyUserPin(); }},
        {"SKF_VerifyPIN again", [&] { return VerifyUserPin(); }},
        {"SKF_GetPINInfo", [&] { return SKF_GetPINInfo(m_hApp, USER_TYPE, &ulMax, &ulRemain, &bDefault); }},
    };
    // Mark and then Since limit the search to what the current call wrote, so every call, the
    // repeated VerifyPIN included, must log the refusal itself.
    for (const auto &call : calls) {
        SCOPED_TRACE(call.first);
        log.Mark();
        EXPECT_EQ(SAR_FAIL, call.second());
        std::string strLog = log.Since();
        EXPECT_NE(std::string::npos, strLog.find(strRefusal)) << strLog;
    }
    // The token still counts all 10 tries: no PIN from the calls above reached it.
    EXPECT_EQ(10u, m_daemon.UserRetriesLeft(Serial(c.ulAddr)));
}

INSTANTIATE_TEST_SUITE_P(Tokens, SkfForeignToken,
                         ::testing::Values(ForeignTokenCase{"Sm2", 50, 0x13, "SM2_Verify"},
                                           ForeignTokenCase{"Rsa", 51, 3, "RSA_Verify"}),
                         [](const auto &info) { return std::string(info.param.pszName); });

/* ---- Files ---- */

TEST_F(SkfFlow, FilesAreCreatedWrittenReadListedAndDeleted)
{
    ASSERT_TRUE(Connect(8));
    ASSERT_EQ(SAR_OK, OpenApplication());
    // The PIN is verified first, because the file's write right below is the user's.
    ASSERT_EQ(SAR_OK, VerifyUserPin());
    char szFile[] = "notes";
    // Anyone may read the file and only the user may write it. A second create under the same name
    // is refused.
    ASSERT_EQ(SAR_OK, SKF_CreateFile(m_hApp, szFile, 100, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT));
    EXPECT_EQ(SAR_FILE_ALREADY_EXIST, SKF_CreateFile(m_hApp, szFile, 100, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT));
    Bytes data = skftest::RandomBytes(100);
    ASSERT_EQ(SAR_OK, SKF_WriteFile(m_hApp, szFile, 0, data.data(), static_cast<ULONG>(data.size())));
    ULONG ulLen = 0;
    // A null buffer makes this a size query for the 100 bytes asked, and resize trims to the
    // length the second read reports.
    ASSERT_EQ(SAR_OK, SKF_ReadFile(m_hApp, szFile, 0, 100, nullptr, &ulLen));
    Bytes read(ulLen);
    ASSERT_EQ(SAR_OK, SKF_ReadFile(m_hApp, szFile, 0, 100, read.data(), &ulLen));
    read.resize(ulLen);
    EXPECT_EQ(data, read);
    FILEATTRIBUTE info = {};
    ASSERT_EQ(SAR_OK, SKF_GetFileInfo(m_hApp, szFile, &info));
    EXPECT_STREQ(szFile, info.FileName);
    EXPECT_EQ(100u, static_cast<ULONG>(info.FileSize));
    char szList[64];
    ULONG ulSize = sizeof(szList);
    ASSERT_EQ(SAR_OK, SKF_EnumFiles(m_hApp, szList, &ulSize));
    // The list is "notes", its NUL and the closing NUL: 7 bytes. Once the file is deleted the list
    // is empty, with size 0.
    EXPECT_EQ(std::string("notes\0\0", 7), std::string(szList, ulSize));
    ASSERT_EQ(SAR_OK, SKF_DeleteFile(m_hApp, szFile));
    ulSize = sizeof(szList);
    ASSERT_EQ(SAR_OK, SKF_EnumFiles(m_hApp, szList, &ulSize));
    EXPECT_EQ(0u, ulSize);
}

/* ---- Containers, keys, signatures and certificates ---- */

TEST_F(SkfFlow, ContainersAreCreatedListedOpenedAndDeleted)
{
    ASSERT_TRUE(Connect(9));
    ASSERT_EQ(SAR_OK, OpenApplication());
    ASSERT_EQ(SAR_OK, VerifyUserPin());
    HCONTAINER hContainer = nullptr;
    // The helper records the handle, so the destructor closes it even though the container itself
    // is deleted below.
    ASSERT_EQ(SAR_OK, CreateContainer("flows", &hContainer));
    char szList[256];
    ULONG ulSize = sizeof(szList);
    ASSERT_EQ(SAR_OK, SKF_EnumContainer(m_hApp, szList, &ulSize));
    EXPECT_EQ(std::string("flows\0\0", 7), std::string(szList, ulSize));
    ULONG ulType = 99;
    ASSERT_EQ(SAR_OK, SKF_GetContainerType(hContainer, &ulType));
    // A container with no keys yet has the undefined type.
    EXPECT_EQ(static_cast<ULONG>(CONTAINER_TYPE_UNDEFINED), ulType);
    HCONTAINER hOpened = nullptr;
    char szName[] = "flows";
    ASSERT_EQ(SAR_OK, SKF_OpenContainer(m_hApp, szName, &hOpened));
    // Opening a container by name gives a handle distinct from the one creation returned. That
    // handle closes once, and a second close is refused.
    EXPECT_NE(hContainer, hOpened);
    EXPECT_EQ(SAR_OK, SKF_CloseContainer(hOpened));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_CloseContainer(hOpened));
    ASSERT_EQ(SAR_OK, SKF_DeleteContainer(m_hApp, szName));
    ulSize = sizeof(szList);
    ASSERT_EQ(SAR_OK, SKF_EnumContainer(m_hApp, szList, &ulSize));
    // After deletion the list holds at most one byte, its terminator, so both 0 and 1 pass.
    EXPECT_GE(1u, ulSize);
}

TEST_F(SkfFlow, Sm2KeyPairSignsWhatOpenSslVerifies)
{
    ASSERT_TRUE(Connect(10));
    ASSERT_EQ(SAR_OK, OpenApplication());
    ASSERT_EQ(SAR_OK, VerifyUserPin());
    HCONTAINER hContainer = nullptr;
    ASSERT_EQ(SAR_OK, CreateContainer("sm2", &hContainer));
    ECCPUBLICKEYBLOB pub = {};
    // Generating an SM2 pair turns the container into an ECC one, and the public key the call
    // returns must match the one exported afterwards.
    ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(hContainer, SGD_SM2_1, &pub));
    EXPECT_EQ(256u, static_cast<ULONG>(pub.BitLen));
    ULONG ulType = 0;
    ASSERT_EQ(SAR_OK, SKF_GetContainerType(hContainer, &ulType));
    EXPECT_EQ(static_cast<ULONG>(CONTAINER_TYPE_ECC), ulType);
    ECCPUBLICKEYBLOB exported = {};
    ULONG ulLen = sizeof(exported);
    // TRUE asks for the signing key. The whole blob must match byte for byte, padding included.
    ASSERT_EQ(SAR_OK, SKF_ExportPublicKey(hContainer, TRUE, reinterpret_cast<BYTE *>(&exported), &ulLen));
    EXPECT_EQ(0, memcmp(&pub, &exported, sizeof(pub)));

    skftest::PkeyPtr key = skftest::Sm2PublicKey(pub);
    ASSERT_NE(nullptr, key.get());
    Bytes e = skftest::RandomBytes(32);
    ECCSIGNATUREBLOB sig = {};
    // The token signs e directly as a digest. Both OpenSSL and the SKF verify path must accept the
    // result.
    ASSERT_EQ(SAR_OK, SKF_ECCSignData(hContainer, e.data(), 32, &sig));
    EXPECT_TRUE(skftest::Sm2VerifyDigest(key.get(), e, sig));
    EXPECT_EQ(SAR_OK, SKF_ECCVerify(m_hDev, &pub, e.data(), 32, &sig));
}

TEST_F(SkfFlow, RsaKeyPairSignsWhatOpenSslVerifies)
{
    // The token is made with algorithm byte 3, the same byte the Rsa foreign-token case uses, so
    // it can generate the RSA pair below.
    ASSERT_TRUE(Connect(11, 3));
    ASSERT_EQ(SAR_OK, OpenApplication());
    ASSERT_EQ(SAR_OK, VerifyUserPin());
    HCONTAINER hContainer = nullptr;
    ASSERT_EQ(SAR_OK, CreateContainer("rsa", &hContainer));
    RSAPUBLICKEYBLOB pub = {};
    ASSERT_EQ(SAR_OK, SKF_GenRSAKeyPair(hContainer, 2048, &pub));
    EXPECT_EQ(2048u, static_cast<ULONG>(pub.BitLen));
    skftest::PkeyPtr key = skftest::RsaPublicKey(pub);
    ASSERT_NE(nullptr, key.get());
    /* Whatever the data begin with, they are padded into the signature
     * block: 00 01 or 00 02 at the start is data like any other. */
    auto Starting = [](std::initializer_list<BYTE> head, size_t n) {
        // Random data of n bytes whose first bytes are replaced by head.
        Bytes v = skftest::RandomBytes(n);
        std::copy(head.begin(), head.end(), v.begin());
        return v;
    };
    // 256 - 11 = 245 is the most a 2048-bit key can sign with PKCS#1 v1.5 padding, which takes 11
    // bytes.
    const std::pair<const char *, Bytes> cases[] = {
        {"a SHA-256 digest", skftest::Digest("SHA256", skftest::RandomBytes(64))},
        {"data beginning 00 01", Starting({0x00, 0x01}, 32)},
        {"data beginning 00 02", Starting({0x00, 0x02}, 32)},
        {"the longest data, beginning 00 01", Starting({0x00, 0x01}, 256 - 11)},
    };
    for (const auto &c : cases) {
        const Bytes &data = c.second;
        Bytes sig(256);
        ULONG ulSig = static_cast<ULONG>(sig.size());
        ASSERT_EQ(SAR_OK, SKF_RSASignData(hContainer, const_cast<BYTE *>(data.data()),
                                          static_cast<ULONG>(data.size()), sig.data(), &ulSig))
            << c.first;
        sig.resize(ulSig);
        // Opening the signature with OpenSSL's PKCS#1 public operation must give back the data
        // unchanged, whatever it begins with. Only the 32-byte cases are also checked through
        // SKF_RSAVerify.
        EXPECT_EQ(data, skftest::RsaPublic(key.get(), sig, RSA_PKCS1_PADDING)) << c.first;
        if (data.size() == 32) {
            EXPECT_EQ(SAR_OK, SKF_RSAVerify(m_hDev, &pub, const_cast<BYTE *>(data.data()), 32, sig.data(), ulSig))
                << c.first;
        }
    }
}

/* One call runs under the device lock, so it checks the secure channel
 * once, and the PIN-status read a signature makes stands for that check:
 * a signature costs that read and the signing command.  A channel that
 * another connection replaced between two calls is set up again in the
 * next one (export, session key, the read once more). */
TEST_F(SkfFlow, SignaturesCheckTheChannelOnceAndSetAReplacedOneUpAgain)
{
    ASSERT_TRUE(Connect(14));
    ASSERT_EQ(SAR_OK, OpenApplication());
    char szOld[sizeof(USER_PIN)], szNew[] = "abc12345";
    memcpy(szOld, USER_PIN, sizeof(USER_PIN));
    ULONG ulRetry = 0;
    // Signing needs a PIN that is no longer the one the token was made with, so the PIN is changed
    // and the new one verified first.
    ASSERT_EQ(SAR_OK, SKF_ChangePIN(m_hApp, USER_TYPE, szOld, szNew, &ulRetry)) << "signing wants a changed PIN";
    ASSERT_EQ(SAR_OK, SKF_VerifyPIN(m_hApp, USER_TYPE, szNew, &ulRetry));
    skftest::PkeyPtr issuer = skftest::RsaGenerate(1024);
    Bytes cert = skftest::SelfSignedCertificate(issuer.get(), "Brio flows");
    HCONTAINER hSm2 = nullptr, hRsa = nullptr;
    ECCPUBLICKEYBLOB eccPub = {};
    RSAPUBLICKEYBLOB rsaPub = {};
    ASSERT_EQ(SAR_OK, CreateContainer("sm2", &hSm2));
    ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(hSm2, SGD_SM2_1, &eccPub));
    ASSERT_EQ(SAR_OK, CreateContainer("rsa", &hRsa));
    ASSERT_EQ(SAR_OK, SKF_GenRSAKeyPair(hRsa, 2048, &rsaPub));
    // Both containers get the same self-signed certificate before signing starts.
    for (HCONTAINER h : {hSm2, hRsa})
        ASSERT_EQ(SAR_OK, SKF_ImportCertificate(h, TRUE, cert.data(), static_cast<ULONG>(cert.size())));
    skftest::PkeyPtr sm2Key = skftest::Sm2PublicKey(eccPub);
    skftest::PkeyPtr rsaKey = skftest::RsaPublicKey(rsaPub);
    ASSERT_NE(nullptr, sm2Key.get());
    ASSERT_NE(nullptr, rsaKey.get());

    // Returns the SKF code. On SAR_OK it also checks the signature with OpenSSL, so a row can both
    // count exchanges and test the result.
    auto eccSign = [&]() {
        Bytes e = skftest::RandomBytes(32);
        ECCSIGNATUREBLOB sig = {};
        ULONG ulRet = SKF_ECCSignData(hSm2, e.data(), 32, &sig);
        EXPECT_TRUE(ulRet != SAR_OK || skftest::Sm2VerifyDigest(sm2Key.get(), e, sig));
        return ulRet;
    };
    DEVHANDLE hOther = nullptr;
    HAPPLICATION hOtherApp = nullptr;
    // Each row runs one call and then compares the token's exchange count with the row's exchanges
    // figure.
    struct Row {
        const char *what;
        std::function<ULONG()> call;
        // The expected number of exchanges with the token; 0 means the row is not counted.
        unsigned long exchanges;
    } rows[] = {
        {"SKF_ECCSignData", eccSign, 2},
        {"SKF_RSASignData",
         [&]() {
             Bytes digest = skftest::Digest("SHA256", skftest::RandomBytes(64)), sig(256);
             ULONG ulSig = static_cast<ULONG>(sig.size());
             ULONG ulRet = SKF_RSASignData(hRsa, digest.data(), 32, sig.data(), &ulSig);
             sig.resize(ulSig);
             EXPECT_TRUE(ulRet != SAR_OK || skftest::RsaPublic(rsaKey.get(), sig, RSA_PKCS1_PADDING) == digest);
             return ulRet;
         },
         2},
        {"SKF_GetPINInfo",
         [&]() {
             ULONG ulMax = 0, ulRemain = 0;
             BOOL bDefault = TRUE;
             return SKF_GetPINInfo(m_hApp, USER_TYPE, &ulMax, &ulRemain, &bDefault);
         },
         1},
        {"SKF_ECCSignData while this thread holds SKF_LockDev",
         [&]() {
             EXPECT_EQ(SAR_OK, SKF_LockDev(m_hDev, 0));
             ULONG ulRet = eccSign();
             EXPECT_EQ(SAR_OK, SKF_UnlockDev(m_hDev));
             return ulRet;
         },
         2},
        {"another connection sets its channel up",
         [&]() {
             std::string strName = NameOf(14), strApp = "Tola";
             ULONG ulMax = 0, ulRemain = 0;
             BOOL bDefault = TRUE;
             ULONG ulRet = SKF_ConnectDev(&strName[0], &hOther);
             if (ulRet == SAR_OK) ulRet = SKF_OpenApplication(hOther, &strApp[0], &hOtherApp);
             if (ulRet == SAR_OK) ulRet = SKF_GetPINInfo(hOtherApp, USER_TYPE, &ulMax, &ulRemain, &bDefault);
             return ulRet;
         },
         0},
        {"SKF_ECCSignData on the replaced channel", eccSign, 5},
        {"SKF_ECCSignData on the new channel", eccSign, 2},
    };
    for (const Row &r : rows) {
        // The daemon counts every exchange with the token, so the difference across one call is
        // that call's cost. A signature costs 2: the PIN-status read and the signing command. On a
        // replaced channel it costs 5: the read, the export, the session key, the read again, and
        // the signing command.
        unsigned long ulBefore = m_daemon.Exchanges(Serial(14));
        EXPECT_EQ(SAR_OK, r.call()) << r.what;
        if (r.exchanges != 0) {
            EXPECT_EQ(r.exchanges, m_daemon.Exchanges(Serial(14)) - ulBefore) << r.what;
        }
    }
    // The second connection's handles are not in the fixture's lists, so they are closed here,
    // application before device.
    if (hOtherApp != nullptr) SKF_CloseApplication(hOtherApp);
    if (hOther != nullptr) SKF_DisConnectDev(hOther);
}

TEST_F(SkfFlow, CertificatesGoInAndComeOutUnchanged)
{
    ASSERT_TRUE(Connect(12));
    ASSERT_EQ(SAR_OK, OpenApplication());
    ASSERT_EQ(SAR_OK, VerifyUserPin());
    HCONTAINER hContainer = nullptr;
    ASSERT_EQ(SAR_OK, CreateContainer("certs", &hContainer));
    ECCPUBLICKEYBLOB pub = {};
    // A key pair is made before the certificate is imported into the container.
    ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(hContainer, SGD_SM2_1, &pub));
    skftest::PkeyPtr rsa = skftest::RsaGenerate(1024);
    Bytes cert = skftest::SelfSignedCertificate(rsa.get(), "Brio flows");
    ASSERT_FALSE(cert.empty());
    ASSERT_EQ(SAR_OK, SKF_ImportCertificate(hContainer, TRUE, cert.data(), static_cast<ULONG>(cert.size())));
    ULONG ulLen = 0;
    // A null buffer gives the size, which must equal the DER length. One byte less is refused with
    // SAR_BUFFER_TOO_SMALL, and the exact size returns the certificate unchanged.
    ASSERT_EQ(SAR_OK, SKF_ExportCertificate(hContainer, TRUE, nullptr, &ulLen));
    EXPECT_EQ(cert.size(), ulLen);
    Bytes out(ulLen);
    ULONG ulShort = ulLen - 1;
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_ExportCertificate(hContainer, TRUE, out.data(), &ulShort));
    ASSERT_EQ(SAR_OK, SKF_ExportCertificate(hContainer, TRUE, out.data(), &ulLen));
    EXPECT_EQ(cert, out);
}

/* ---- Session keys, ciphers, digests and MACs ---- */

TEST_F(SkfFlow, SessionKeysExportedToAPeerAndImportedFromOneAgreeWithOpenSsl)
{
    ASSERT_TRUE(Connect(13));
    ASSERT_EQ(SAR_OK, OpenApplication());
    ASSERT_EQ(SAR_OK, VerifyUserPin());
    HCONTAINER hContainer = nullptr;
    ASSERT_EQ(SAR_OK, CreateContainer("envelope", &hContainer));
    ECCPUBLICKEYBLOB pub = {};
    ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(hContainer, SGD_SM2_1, &pub));
    // Zeroed: no IV and no padding, which is all the SM4-ECB keys below need for 32 bytes, two
    // whole blocks.
    BLOCKCIPHERPARAM param = {};
    Bytes block = skftest::RandomBytes(32);

    /* Exported under a peer's key: the peer recovers the key with OpenSSL. */
    skftest::PkeyPtr peer = skftest::Sm2Generate();
    // The session key is exported wrapped under this outside key, so OpenSSL can recover it with
    // the matching private key.
    ECCPUBLICKEYBLOB peerPub = skftest::Sm2PublicKeyBlob(peer.get());
    // The record gets room for 64 cipher bytes past the blob's header, more than a 16-byte key
    // needs.
    Bytes wrapped(sizeof(ECCCIPHERBLOB) + 64, 0);
    HANDLE hExported = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ECCExportSessionKey(hContainer, SGD_SMS4_ECB, &peerPub,
                                              reinterpret_cast<ECCCIPHERBLOB *>(wrapped.data()), &hExported));
    Keep(hExported);
    // The recovered key must be 16 bytes. The handle's ciphertext must then equal an OpenSSL
    // SM4-ECB encryption under that key.
    Bytes sessionKey = skftest::Sm2Decrypt(peer.get(), reinterpret_cast<ECCCIPHERBLOB *>(wrapped.data()));
    ASSERT_EQ(16u, sessionKey.size());
    ASSERT_EQ(SAR_OK, SKF_EncryptInit(hExported, param));
    Bytes out(64);
    ULONG ulOut = static_cast<ULONG>(out.size());
    ASSERT_EQ(SAR_OK, SKF_Encrypt(hExported, block.data(), 32, out.data(), &ulOut));
    out.resize(ulOut);
    EXPECT_EQ(skftest::Sm4(sessionKey, Bytes(), block, true, false, false), out);

    /* Imported from a peer that wrapped it to the container's key. */
    Bytes mine = skftest::RandomBytes(16);
    // Now the other way round: OpenSSL wraps a 16-byte key to the container's public key, and the
    // import must decrypt it to the same key.
    skftest::PkeyPtr containerKey = skftest::Sm2PublicKey(pub);
    Bytes toImport = skftest::Sm2Encrypt(containerKey.get(), mine);
    HANDLE hImported = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ImportSessionKey(hContainer, SGD_SMS4_ECB, toImport.data(),
                                           static_cast<ULONG>(toImport.size()), &hImported));
    Keep(hImported);
    ASSERT_EQ(SAR_OK, SKF_EncryptInit(hImported, param));
    out.assign(64, 0);
    ulOut = static_cast<ULONG>(out.size());
    ASSERT_EQ(SAR_OK, SKF_Encrypt(hImported, block.data(), 32, out.data(), &ulOut));
    out.resize(ulOut);
    EXPECT_EQ(skftest::Sm4(mine, Bytes(), block, true, false, false), out);
}

/* A cipher record takes offsetof(ECCCIPHERBLOB, Cipher) + CipherLen bytes:
 * the calls that fill one write no more than that, and an import reads no
 * more than ulWrapedLen.  Each record here ends at an inaccessible page. */
TEST_F(SkfFlow, CipherRecordsKeepToTheRoomOfTheirCipherLength)
{
    // The PIN is verified because exporting and importing session keys use the container.
    ASSERT_TRUE(Connect(40));
    ASSERT_EQ(SAR_OK, OpenApplication());
    ASSERT_EQ(SAR_OK, VerifyUserPin());
    HCONTAINER hContainer = nullptr;
    ASSERT_EQ(SAR_OK, CreateContainer("records", &hContainer));
    ECCPUBLICKEYBLOB pub = {};
    ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(hContainer, SGD_SM2_1, &pub));
    // The bytes before the cipher, so a record of nHead + n bytes has room for exactly n cipher
    // bytes.
    const size_t nHead = offsetof(ECCCIPHERBLOB, Cipher);
    skftest::PkeyPtr peer = skftest::Sm2Generate();
    ECCPUBLICKEYBLOB peerPub = skftest::Sm2PublicKeyBlob(peer.get());

    /* Filled: a session key (16 bytes) and an encryption of 40 bytes. */
    oracle::GuardedBytes exported(nHead + 16);
    // Exactly nHead + 16: writing a single byte past the exported 16-byte key would hit the
    // inaccessible page.
    ASSERT_NE(nullptr, exported.Data());
    HANDLE hExported = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ECCExportSessionKey(hContainer, SGD_SMS4_ECB, &peerPub, exported.As<ECCCIPHERBLOB>(),
                                              &hExported));
    Keep(hExported);
    EXPECT_EQ(16u, skftest::Sm2Decrypt(peer.get(), exported.As<ECCCIPHERBLOB>()).size());
    Bytes plain = skftest::RandomBytes(40);
    oracle::GuardedBytes encrypted(nHead + plain.size());
    ASSERT_NE(nullptr, encrypted.Data());
    // An encryption of 40 bytes written into a record with room for exactly 40.
    ASSERT_EQ(SAR_OK, SKF_ExtECCEncrypt(m_hDev, &peerPub, plain.data(), static_cast<ULONG>(plain.size()),
                                        encrypted.As<ECCCIPHERBLOB>()));
    EXPECT_EQ(plain, skftest::Sm2Decrypt(peer.get(), encrypted.As<ECCCIPHERBLOB>()));

    /* Imported: the record's length is held to ulWrapedLen. */
    skftest::PkeyPtr containerKey = skftest::Sm2PublicKey(pub);
    // A wrapped 16-byte key made by OpenSSL. nWhole is its header plus the CipherLen the record
    // itself states.
    Bytes record = skftest::Sm2Encrypt(containerKey.get(), skftest::RandomBytes(16));
    const size_t nWhole = nHead + reinterpret_cast<const ECCCIPHERBLOB *>(record.data())->CipherLen;
    // One byte short, the header alone, less than the header, and nothing at all are each refused.
    // Only the exact length imports. Because each buffer ends at the page, a read past ulWrapedLen
    // would crash instead of returning.
    const std::pair<size_t, ULONG> cases[] = {
        {nWhole - 1, SAR_INDATALENERR},
        {nHead, SAR_INDATALENERR},
        {nHead - 1, SAR_INDATALENERR},
        {0, SAR_INDATALENERR},
        {nWhole, SAR_OK},
    };
    for (const auto &c : cases) {
        oracle::GuardedBytes wrapped(c.first, record);
        ASSERT_NE(nullptr, wrapped.Data());
        HANDLE hImported = nullptr;
        EXPECT_EQ(c.second, SKF_ImportSessionKey(hContainer, SGD_SMS4_ECB, wrapped.Data(),
                                                 static_cast<ULONG>(c.first), &hImported))
            << c.first;
        // A successful import hands out a key, which is kept for closing.
        if (hImported != nullptr) Keep(hImported);
    }
}

/* Each allocation made inside a call that hands out a key or agreement
 * handle fails in turn: the call answers SAR_MEMORYERR (or gets over it),
 * nothing is thrown at the caller, and another thread takes the device at
 * once. */
TEST_F(SkfFlow, AnAllocationFailingInsideACallEndsItWithTheDeviceFree)
{
    ASSERT_TRUE(Connect(41));
    ASSERT_EQ(SAR_OK, OpenApplication());
    ASSERT_EQ(SAR_OK, VerifyUserPin());
    HCONTAINER hContainer = nullptr;
    ASSERT_EQ(SAR_OK, CreateContainer("memory", &hContainer));
    ECCPUBLICKEYBLOB pub = {};
    ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(hContainer, SGD_SM2_1, &pub));
    skftest::PkeyPtr containerKey = skftest::Sm2PublicKey(pub);
    // Prepared once, before any allocation is made to fail, so the failures land only inside the
    // SKF calls.
    Bytes wrapped = skftest::Sm2Encrypt(containerKey.get(), skftest::RandomBytes(16));
    skftest::PkeyPtr peer = skftest::Sm2Generate(), peerTemp = skftest::Sm2Generate();
    ECCPUBLICKEYBLOB peerPub = skftest::Sm2PublicKeyBlob(peer.get());
    ECCPUBLICKEYBLOB peerTempPub = skftest::Sm2PublicKeyBlob(peerTemp.get());
    // Room for the exported 16-byte session key after the blob header.
    Bytes exported(offsetof(ECCCIPHERBLOB, Cipher) + 16);
    ECCPUBLICKEYBLOB temp = {};
    // The IDs are given as 16 and 3 bytes, so their terminators are not part of them.
    BYTE abId[] = "1234567812345678", abPeerId[] = "BOB";

    const std::pair<const char *, std::function<ULONG(HANDLE *)>> cases[] = {
        {"SKF_ImportSessionKey",
         [&](HANDLE *ph) {
             return SKF_ImportSessionKey(hContainer, SGD_SMS4_ECB, wrapped.data(),
                                         static_cast<ULONG>(wrapped.size()), ph);
         }},
        {"SKF_ECCExportSessionKey",
         [&](HANDLE *ph) {
             return SKF_ECCExportSessionKey(hContainer, SGD_SMS4_ECB, &peerPub,
                                            reinterpret_cast<ECCCIPHERBLOB *>(exported.data()), ph);
         }},
        {"SKF_GenerateAgreementDataWithECC",
         [&](HANDLE *ph) { return SKF_GenerateAgreementDataWithECC(hContainer, SGD_SMS4_ECB, &temp, abId, 16, ph); }},
        {"SKF_GenerateAgreementDataAndKeyWithECC",
         [&](HANDLE *ph) {
             return SKF_GenerateAgreementDataAndKeyWithECC(hContainer, SGD_SMS4_ECB, &peerPub, &peerTempPub, &temp,
                                                           abId, 16, abPeerId, 3, ph);
         }},
    };
    for (const auto &c : cases) {
        // n rises by one each round. The loop ends on the first run in which no allocation failed,
        // and that run must return SAR_OK.
        for (unsigned int n = 1;; ++n) {
            HANDLE h = nullptr;
            ULONG ulRet = SAR_FAIL;
            bool bThrown = false;
            skftest::FailAllocationsFrom(n);
            // Any exception is caught so the test can report it, after the failure is disarmed and
            // the lock is checked.
            try {
                ulRet = c.second(&h);
            } catch (...) {
                bThrown = true;
            }
            skftest::DisarmAllocationFailure();
            // A handle from a run that got over its failure is still kept for closing.
            if (h != nullptr) Keep(h);
            ULONG ulLock = SAR_FAIL;
            // The lock is tried from another thread because this thread's own hold would not block
            // itself. A lock left behind by the failed call shows up only from another thread.
            std::thread other([&] {
                ulLock = SKF_LockDev(m_hDev, 0);
                SKF_UnlockDev(m_hDev);
            });
            other.join();
            EXPECT_EQ(SAR_OK, ulLock) << c.first << ": the device stayed locked after allocation " << n;
            // This assertion comes after the lock check, so a leaked lock is reported before the
            // test stops.
            ASSERT_FALSE(bThrown) << c.first << ": an exception left the call at allocation " << n;
            ASSERT_EQ(SAR_OK, ulLock);
            if (!skftest::AllocationFailed()) {
                EXPECT_EQ(SAR_OK, ulRet) << c.first;
                break;
            }
            // A run that failed must say SAR_MEMORYERR and hand out no handle. A run that answered
            // SAR_OK despite the failure is accepted.
            if (ulRet != SAR_OK) {
                EXPECT_EQ(SAR_MEMORYERR, ulRet) << c.first << ", allocation " << n;
                EXPECT_EQ(nullptr, h) << c.first << ", allocation " << n;
            }
        }
    }
}

/* No memory for the image of a large object in a whole write: the call
 * answers SAR_MEMORYERR, gives the device back on its way out (another
 * thread takes it at once) and leaves the file as it was. */
TEST_F(SkfFlow, AnAllocationFailingInsideAFileWriteLeavesTheDeviceFree)
{
    const unsigned int ulAddr = 49;
    ASSERT_TRUE(Connect(ulAddr));
    // No PIN is verified: both files are made with anyone rights, so reading and writing need
    // none.
    ASSERT_EQ(SAR_OK, OpenApplication());
    const struct {
        const char *pszName;
        ULONG ulSize;
    } cases[] = {
        {"raw", 20000},       /* one file, content as it is */
        {"pieces", 30000},    /* header and content over two files */
    };
    for (const auto &c : cases) {
        std::string strName = c.pszName;
        // Created with anyone rights for both reading and writing.
        ASSERT_EQ(SAR_OK, SKF_CreateFile(m_hApp, &strName[0], c.ulSize, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT));
        Bytes before(c.ulSize), after(c.ulSize);
        ULONG ulLen = c.ulSize;
        // The file's content is read before the write, to compare after the failed write.
        ASSERT_EQ(SAR_OK, SKF_ReadFile(m_hApp, &strName[0], 0, c.ulSize, before.data(), &ulLen));
        ASSERT_EQ(c.ulSize, ulLen);
        Bytes data = skftest::RandomBytes(c.ulSize);
        // Only an allocation of at least the object's size fails. The assertion after it checks
        // that the write asked for one.
        skftest::FailAllocationOfAtLeast(c.ulSize);
        ULONG ulRet = SKF_WriteFile(m_hApp, &strName[0], 0, data.data(), c.ulSize);
        skftest::DisarmAllocationFailure();
        ASSERT_TRUE(skftest::AllocationFailed()) << c.pszName << ": no buffer of the object's size was asked for";
        EXPECT_EQ(SAR_MEMORYERR, ulRet) << c.pszName;
        // Checks the device mutex through its device id. The thread below then checks the same
        // freedom through SKF_LockDev.
        ASSERT_TRUE(DevMutexFreeAtOnce(DeviceIdOf(ulAddr))) << c.pszName << ": the write left the device locked";
        ULONG ulLock = SAR_FAIL;
        std::thread other([&] {
            ulLock = SKF_LockDev(m_hDev, 0);
            if (ulLock == SAR_OK) SKF_UnlockDev(m_hDev);
        });
        other.join();
        EXPECT_EQ(SAR_OK, ulLock) << c.pszName;
        ulLen = c.ulSize;
        ASSERT_EQ(SAR_OK, SKF_ReadFile(m_hApp, &strName[0], 0, c.ulSize, after.data(), &ulLen)) << c.pszName;
        ASSERT_EQ(c.ulSize, ulLen) << c.pszName;
        // A write that failed for memory must leave every byte of the file as it was before.
        EXPECT_TRUE(before == after) << c.pszName << ": the failed write changed the file";
    }
}

/* A key pair made outside, sent in an envelope: its private key under a
 * session key, the session key under the container's signature key. */
TEST_F(SkfFlow, AnEnvelopedKeyPairBecomesTheExchangeKey)
{
    ASSERT_TRUE(Connect(31));
    ASSERT_EQ(SAR_OK, OpenApplication());
    // The PIN is verified because the import below writes a key into the container.
    ASSERT_EQ(SAR_OK, VerifyUserPin());
    HCONTAINER hContainer = nullptr;
    ASSERT_EQ(SAR_OK, CreateContainer("envelope", &hContainer));
    ECCPUBLICKEYBLOB signPub = {};
    // The signature key generated here is the key the session key is wrapped to.
    ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(hContainer, SGD_SM2_1, &signPub));

    skftest::PkeyPtr exchange = skftest::Sm2Generate();
    ECCPRIVATEKEYBLOB exchangePri = skftest::Sm2PrivateBlob(exchange.get());
    Bytes sessionKey = skftest::RandomBytes(16);
    skftest::PkeyPtr signKey = skftest::Sm2PublicKey(signPub);
    Bytes wrapped = skftest::Sm2Encrypt(signKey.get(), sessionKey);
    /* The record's cipher runs past its one Cipher byte. */
    Bytes record(sizeof(ENVELOPEDKEYBLOB) + 16, 0);
    // Version 1, SM4-ECB and 256 bits describe the key pair inside the envelope.
    ENVELOPEDKEYBLOB head = {};
    head.Version = 1;
    head.ulSymmAlgID = SGD_SMS4_ECB;
    head.ulBits = 256;
    // The outside private key, enciphered with SM4 under the session key, is placed right-aligned
    // in the 64-byte cbEncryptedPriKey field.
    skftest::PutRight(head.cbEncryptedPriKey, 64,
                      skftest::Sm4(sessionKey, Bytes(), skftest::Tail(exchangePri.PrivateKey, 64, 32), true, false,
                                   false));
    head.PubKey = skftest::Sm2PublicKeyBlob(exchange.get());
    // The header goes in up to the cipher blob, then the wrapped session key, cut to the room the
    // record has.
    memcpy(record.data(), &head, offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob));
    memcpy(record.data() + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob), wrapped.data(),
           std::min(wrapped.size(), record.size() - offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob)));
    // The private blob is wiped as soon as its encrypted form is in place.
    OPENSSL_cleanse(&exchangePri, sizeof(exchangePri));
    ASSERT_EQ(SAR_OK, SKF_ImportECCKeyPair(hContainer, reinterpret_cast<ENVELOPEDKEYBLOB *>(record.data())));

    ECCPUBLICKEYBLOB exported = {};
    ULONG ulLen = sizeof(exported);
    // FALSE asks for the exchange key, which must now be the enveloped pair's public key.
    ASSERT_EQ(SAR_OK, SKF_ExportPublicKey(hContainer, FALSE, reinterpret_cast<BYTE *>(&exported), &ulLen));
    EXPECT_EQ(0, memcmp(&head.PubKey, &exported, sizeof(exported)));

    /* The imported private key unwraps what is sent to its public key. */
    Bytes mine = skftest::RandomBytes(16), block = skftest::RandomBytes(16);
    // Wrapped to the exchange public key. Only the private key imported above can unwrap it.
    Bytes toImport = skftest::Sm2Encrypt(exchange.get(), mine);
    HANDLE hImported = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ImportSessionKey(hContainer, SGD_SMS4_ECB, toImport.data(),
                                           static_cast<ULONG>(toImport.size()), &hImported));
    Keep(hImported);
    BLOCKCIPHERPARAM param = {};
    ASSERT_EQ(SAR_OK, SKF_EncryptInit(hImported, param));
    // One 16-byte block, ECB, no padding: the ciphertext is 16 bytes, as OpenSSL computes it.
    Bytes out(32);
    ULONG ulOut = static_cast<ULONG>(out.size());
    ASSERT_EQ(SAR_OK, SKF_Encrypt(hImported, block.data(), 16, out.data(), &ulOut));
    out.resize(ulOut);
    EXPECT_EQ(skftest::Sm4(mine, Bytes(), block, true, false, false), out);
}

struct CipherCase {
    const char *pszName;
    unsigned int ulAddr;
    ULONG ulAlg;
    // Also decides the mode: a name containing "CBC" turns on the IV.
    const char *pszOpenSsl;  /* the same cipher in OpenSSL */
    // 0 is no padding and 1 is PKCS #7, and the same flag tells the OpenSSL side whether to pad.
    ULONG ulPadding;
    size_t nData;
};

std::ostream &operator<<(std::ostream &os, const CipherCase &c) { return os << c.pszName; }

class SkfCipherFlow : public SkfFlow, public ::testing::WithParamInterface<CipherCase> {};

TEST_P(SkfCipherFlow, EncryptsAndDecryptsAsOpenSslDoes)
{
    const CipherCase &c = GetParam();
    ASSERT_TRUE(Connect(c.ulAddr));
    // Whether to use the IV is read from the OpenSSL name, not from ulAlg.
    const bool bCbc = strstr(c.pszOpenSsl, "CBC") != nullptr;
    // Triple DES takes a 24-byte key and SM4 a 16-byte one. The 16-byte IV is used only for CBC.
    Bytes key = skftest::RandomBytes(c.ulAlg == ALG_SOFT_3DES_ECB ? 24 : 16), iv = skftest::RandomBytes(16),
          data = skftest::RandomBytes(c.nData);
    HANDLE hKey = nullptr;
    ASSERT_EQ(SAR_OK, SKF_SetSymmKey(m_hDev, key.data(), c.ulAlg, &hKey));
    Keep(hKey);
    BLOCKCIPHERPARAM param = {};
    memcpy(param.IV, iv.data(), 16);
    // IVLen 0 for ECB, so the same random IV bytes do not matter there.
    param.IVLen = bCbc ? 16 : 0;
    param.PaddingType = c.ulPadding;
    Bytes expected = oracle::Cipher(c.pszOpenSsl, true, key, bCbc ? iv.data() : nullptr, data, c.ulPadding != 0);

    /* One shot, with a size query first. */
    ASSERT_EQ(SAR_OK, SKF_EncryptInit(hKey, param));
    // A null output makes the first Encrypt a size query. The second call writes that many bytes,
    // trimmed to what it reports.
    ULONG ulOut = 0;
    ASSERT_EQ(SAR_OK, SKF_Encrypt(hKey, data.data(), static_cast<ULONG>(data.size()), nullptr, &ulOut));
    Bytes out(ulOut);
    ASSERT_EQ(SAR_OK, SKF_Encrypt(hKey, data.data(), static_cast<ULONG>(data.size()), out.data(), &ulOut));
    out.resize(ulOut);
    EXPECT_EQ(expected, out);

    /* In pieces. */
    ASSERT_EQ(SAR_OK, SKF_EncryptInit(hKey, param));
    // 32 spare bytes cover padding and any block the updates hold back, so each call gets whatever
    // room is left.
    Bytes pieces(data.size() + 32);
    ULONG ulFirst = static_cast<ULONG>(pieces.size());
    // A 20-byte first piece splits the data inside a block for both the 16- and 8-byte ciphers.
    // The held bytes must come out in later output, so the pieces join to the one-shot ciphertext.
    ASSERT_EQ(SAR_OK, SKF_EncryptUpdate(hKey, data.data(), 20, pieces.data(), &ulFirst));
    ULONG ulSecond = static_cast<ULONG>(pieces.size() - ulFirst);
    ASSERT_EQ(SAR_OK,
              SKF_EncryptUpdate(hKey, data.data() + 20, static_cast<ULONG>(data.size() - 20), pieces.data() + ulFirst,
                                &ulSecond));
    ULONG ulLast = static_cast<ULONG>(pieces.size() - ulFirst - ulSecond);
    ASSERT_EQ(SAR_OK, SKF_EncryptFinal(hKey, pieces.data() + ulFirst + ulSecond, &ulLast));
    pieces.resize(ulFirst + ulSecond + ulLast);
    EXPECT_EQ(expected, pieces);

    /* And back. */
    ASSERT_EQ(SAR_OK, SKF_DecryptInit(hKey, param));
    // The plain text is never longer than the ciphertext, so the ciphertext's size is enough room.
    Bytes plain(expected.size());
    ULONG ulPlain = static_cast<ULONG>(plain.size());
    ASSERT_EQ(SAR_OK, SKF_Decrypt(hKey, expected.data(), static_cast<ULONG>(expected.size()), plain.data(), &ulPlain));
    plain.resize(ulPlain);
    EXPECT_EQ(data, plain);
}

// 48 and 64 bytes are whole SM4 blocks. With PKCS #7, 45 and 33 bytes both encrypt to 48.
INSTANTIATE_TEST_SUITE_P(Sm4, SkfCipherFlow,
                         ::testing::Values(CipherCase{"EcbBlocks", 14, SGD_SMS4_ECB, "SM4-ECB", 0, 48},
                                           CipherCase{"EcbPadded", 15, SGD_SMS4_ECB, "SM4-ECB", 1, 45},
                                           CipherCase{"CbcBlocks", 16, SGD_SMS4_CBC, "SM4-CBC", 0, 64},
                                           CipherCase{"CbcPadded", 17, SGD_SMS4_CBC, "SM4-CBC", 1, 33}),
                         [](const auto &info) { return std::string(info.param.pszName); });

/* The software triple DES in blocks of 8: whole blocks that are no whole
 * key length, and padded data whose ciphertext is none either. */
INSTANTIATE_TEST_SUITE_P(TripleDes, SkfCipherFlow,
                         ::testing::Values(CipherCase{"EcbBlocks", 43, ALG_SOFT_3DES_ECB, "DES-EDE3-ECB", 0, 40},
                                           CipherCase{"EcbPadded", 44, ALG_SOFT_3DES_ECB, "DES-EDE3-ECB", 1, 24}),
                         [](const auto &info) { return std::string(info.param.pszName); });

TEST_F(SkfFlow, MacIsTheLastCbcBlockAsOpenSslComputesIt)
{
    ASSERT_TRUE(Connect(20));
    Bytes key = skftest::RandomBytes(16), iv = skftest::RandomBytes(16), data = skftest::RandomBytes(64);
    // SM4 with the MAC algorithm, from the same 16-byte key OpenSSL uses below.
    HANDLE hKey = SymmKey(key, SGD_SMS4_MAC);
    ASSERT_NE(nullptr, hKey);
    BLOCKCIPHERPARAM param = CbcParam(iv);
    HANDLE hMac = nullptr;
    ASSERT_EQ(SAR_OK, SKF_MacInit(hKey, &param, &hMac));
    Keep(hMac);
    // The CBC encryption of all 64 bytes from the IV. Its last 16 bytes are the expected MAC.
    Bytes cbc = skftest::Sm4(key, iv, data, true, true, false);
    Bytes expected(cbc.end() - 16, cbc.end());
    // Half the data goes in before the wrong-kind calls and half after, so the final MAC shows
    // that those calls left the state alone.
    ASSERT_EQ(SAR_OK, SKF_MacUpdate(hMac, data.data(), 32));
    /* A MAC handle is no key handle and a key handle no MAC handle: every
     * call given the other kind refuses it and leaves the MAC where it was. */
    Bytes out(64);
    // Each case resets ulOut to 64 inside the call's own argument, so no refused call sees a size
    // left by an earlier one.
    ULONG ulOut = 0;
    // Cipher calls given the MAC handle, and MAC calls given the key handle, must each answer
    // SAR_INVALIDHANDLEERR.
    const struct {
        const char *pszCall;
        std::function<ULONG()> call;
    } cases[] = {
        {"EncryptInit(MAC)", [&] { return SKF_EncryptInit(hMac, param); }},
        {"DecryptInit(MAC)", [&] { return SKF_DecryptInit(hMac, param); }},
        {"Encrypt(MAC)", [&] { return SKF_Encrypt(hMac, data.data(), 16, out.data(), &(ulOut = 64)); }},
        {"EncryptUpdate(MAC)", [&] { return SKF_EncryptUpdate(hMac, data.data(), 16, out.data(), &(ulOut = 64)); }},
        {"EncryptFinal(MAC)", [&] { return SKF_EncryptFinal(hMac, out.data(), &(ulOut = 64)); }},
        {"Decrypt(MAC)", [&] { return SKF_Decrypt(hMac, data.data(), 16, out.data(), &(ulOut = 64)); }},
        {"DecryptUpdate(MAC)", [&] { return SKF_DecryptUpdate(hMac, data.data(), 16, out.data(), &(ulOut = 64)); }},
        {"DecryptFinal(MAC)", [&] { return SKF_DecryptFinal(hMac, out.data(), &(ulOut = 64)); }},
        {"MacInit(MAC)", [&] {
             HANDLE h = nullptr;
             return SKF_MacInit(hMac, &param, &h);
         }},
        {"Mac(key)", [&] { return SKF_Mac(hKey, data.data(), 16, out.data(), &(ulOut = 64)); }},
        {"MacUpdate(key)", [&] { return SKF_MacUpdate(hKey, data.data(), 16); }},
        {"MacFinal(key)", [&] { return SKF_MacFinal(hKey, out.data(), &(ulOut = 64)); }},
    };
    for (const auto &c : cases) EXPECT_EQ(SAR_INVALIDHANDLEERR, c.call()) << c.pszCall;
    // The second half goes in after all the refusals. The final MAC still equals the last CBC
    // block of all 64 bytes.
    ASSERT_EQ(SAR_OK, SKF_MacUpdate(hMac, data.data() + 32, 32));
    Bytes mac(16);
    ULONG ulMac = 16;
    ASSERT_EQ(SAR_OK, SKF_MacFinal(hMac, mac.data(), &ulMac));
    EXPECT_EQ(expected, mac);
    /* The MAC handle goes before its key. */
    EXPECT_EQ(SAR_OK, SKF_CloseHandle(hMac));
    // Removed from the list so the destructor does not close it again. hKey stays kept and is
    // closed later.
    Forget(hMac);
}

/* A command sent by hand can reach the token's one cipher state: an SM4
 * init with another IV between two updates of a running encryption does
 * not make the second update encipher on from that IV. */
TEST_F(SkfFlow, AHandSentCipherInitBetweenTwoUpdatesLeavesTheOutputOpenSsls)
{
    ASSERT_TRUE(Connect(61));
    Bytes key = skftest::RandomBytes(16), iv = skftest::RandomBytes(16), otherIv = skftest::RandomBytes(16),
          data = skftest::RandomBytes(64);
    // The key is set from the host, and the encryption runs on the token.
    HANDLE hKey = SymmKey(key, SGD_SMS4_CBC);
    ASSERT_NE(nullptr, hKey);
    ASSERT_EQ(SAR_OK, SKF_EncryptInit(hKey, CbcParam(iv)));
    Bytes out(64);
    // 32 bytes, two blocks, go out in the first update before the hand-sent init.
    ULONG ulFirst = 32;
    ASSERT_EQ(SAR_OK, SKF_EncryptUpdate(hKey, data.data(), 32, out.data(), &ulFirst));
    ASSERT_EQ(32u, ulFirst);

    /* The SM4-CBC encrypting init: B0 A4 00 00, Lc 32, Le 0; application 0,
     * key 0, spec 0x1302, IV length 16, the IV, eight zero bytes. */
    Bytes frame = {0xB0, 0xA4, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x13, 0x02, 0x00, 0x10};
    // The 16-byte header is followed by the other IV and eight zero bytes, 16 + 16 + 8 = 40 bytes
    // in all.
    frame.insert(frame.end(), otherIv.begin(), otherIv.end());
    frame.insert(frame.end(), 8, 0x00);
    Bytes answer(64);
    ULONG ulAnswer = static_cast<ULONG>(answer.size());
    // The token must accept the hand-sent init with status 90 00, so the check below tests what
    // follows it.
    ASSERT_EQ(SAR_OK, SKF_Transmit(m_hDev, frame.data(), static_cast<ULONG>(frame.size()), answer.data(), &ulAnswer));
    ASSERT_LE(2u, ulAnswer);
    ASSERT_EQ(0x90, answer[0]);
    ASSERT_EQ(0x00, answer[1]);

    ULONG ulSecond = 32;
    // The second update must continue the chain from the first 32 bytes, so all 64 output bytes
    // equal one SM4-CBC run from the first IV.
    ASSERT_EQ(SAR_OK, SKF_EncryptUpdate(hKey, data.data() + 32, 32, out.data() + 32, &ulSecond));
    ASSERT_EQ(32u, ulSecond);
    EXPECT_EQ(oracle::Cipher("SM4-CBC", true, key, iv.data(), data, false), out);
}

/* Only PaddingType 0 (none) and 1 (PKCS #7) start a cipher run, on the
 * token and in software, in both directions. */
TEST_F(SkfFlow, CipherInitsRefusePaddingTypesOtherThanNoneAndPkcs7)
{
    ASSERT_TRUE(Connect(42));
    // SM4-CBC runs on the token and triple DES runs in software, so both paths see each padding
    // value.
    for (ULONG ulAlg : {static_cast<ULONG>(SGD_SMS4_CBC), static_cast<ULONG>(ALG_SOFT_3DES_ECB)}) {
        Bytes key = skftest::RandomBytes(ulAlg == ALG_SOFT_3DES_ECB ? 24 : 16), data = skftest::RandomBytes(48);
        HANDLE hKey = nullptr;
        // A fresh key for each algorithm, so no run from an earlier loop pass is active on it.
        ASSERT_EQ(SAR_OK, SKF_SetSymmKey(m_hDev, key.data(), ulAlg, &hKey));
        Keep(hKey);
        // 2 and 0xFFFFFFFF are refused in both directions. 0 and 1 are accepted.
        const struct {
            ULONG ulPadding;
            ULONG ulExpected;
        } cases[] = {{2, SAR_INVALIDPARAMERR}, {0xFFFFFFFFu, SAR_INVALIDPARAMERR}, {0, SAR_OK}, {1, SAR_OK}};
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(ulAlg) + " padding " + std::to_string(c.ulPadding));
            BLOCKCIPHERPARAM param = {};
            param.PaddingType = c.ulPadding;
            EXPECT_EQ(c.ulExpected, SKF_EncryptInit(hKey, param));
            EXPECT_EQ(c.ulExpected, SKF_DecryptInit(hKey, param));
            // Cases that are accepted do not try the encryption. The refused cases come before
            // them, so no run had started when a refused case is checked.
            if (c.ulExpected == SAR_OK) continue;
            /* No run was started on the new key: nothing is enciphered. */
            Bytes out(64);
            // No successful init has run on this key yet, so Encrypt must answer
            // SAR_NOTINITIALIZEERR, not encipher with stale settings.
            ULONG ulOut = static_cast<ULONG>(out.size());
            EXPECT_EQ(SAR_NOTINITIALIZEERR, SKF_Encrypt(hKey, data.data(), 48, out.data(), &ulOut));
        }
    }
}

/* What cannot be finished answers alike on the token and in software: a
 * bad padding SAR_DECRYPTPADERR, a partial last block SAR_INDATALENERR. */
struct UnfinishedCase {
    // One failure each: a bad pad on decryption, or a last block cut short, checked for both the
    // token cipher and the software one.
    const char *pszName;
    ULONG ulAlg;
    const char *pszOpenSsl;
    bool bEncrypt;
    ULONG ulPadding;
    // One-shot cases call SKF_Decrypt. The others call an update and then a final.
    bool bOneShot;     /* else an update of the data, then the final */
    // The one-shot sizes are two blocks: 32 for SM4 and 16 for triple DES.
    size_t nData;      /* bytes; a one-shot decrypts two blocks ending in a zero byte */
    ULONG ulExpected;
};

TEST_F(SkfFlow, WhatCannotBeFinishedAnswersAlikeOnTheTokenAndInSoftware)
{
    ASSERT_TRUE(Connect(45));
    const UnfinishedCase cases[] = {
        {"token bad padding", SGD_SMS4_ECB, "SM4-ECB", false, 1, true, 32, SAR_DECRYPTPADERR},
        {"software bad padding", ALG_SOFT_3DES_ECB, "DES-EDE3-ECB", false, 1, true, 16, SAR_DECRYPTPADERR},
        {"token partial ciphertext", SGD_SMS4_ECB, "SM4-ECB", false, 1, false, 3, SAR_INDATALENERR},
        {"software partial ciphertext", ALG_SOFT_3DES_ECB, "DES-EDE3-ECB", false, 1, false, 3, SAR_INDATALENERR},
        {"software partial unpadded ciphertext", ALG_SOFT_3DES_ECB, "DES-EDE3-ECB", false, 0, false, 11,
         SAR_INDATALENERR},
        {"token partial unpadded plain text", SGD_SMS4_ECB, "SM4-ECB", true, 0, false, 3, SAR_INDATALENERR},
        {"software partial unpadded plain text", ALG_SOFT_3DES_ECB, "DES-EDE3-ECB", true, 0, false, 3,
         SAR_INDATALENERR},
    };
    for (const UnfinishedCase &c : cases) {
        SCOPED_TRACE(c.pszName);
        // The key is 24 bytes for triple DES and 16 for SM4, as in the parameterised cipher test.
        Bytes key = skftest::RandomBytes(c.ulAlg == ALG_SOFT_3DES_ECB ? 24 : 16), data = skftest::RandomBytes(c.nData);
        HANDLE hKey = nullptr;
        ASSERT_EQ(SAR_OK, SKF_SetSymmKey(m_hDev, key.data(), c.ulAlg, &hKey));
        Keep(hKey);
        BLOCKCIPHERPARAM param = {};
        param.PaddingType = c.ulPadding;
        ASSERT_EQ(SAR_OK, c.bEncrypt ? SKF_EncryptInit(hKey, param) : SKF_DecryptInit(hKey, param));
        // The output is filled with 0xEE, so any byte a failed call writes shows up.
        Bytes out(64, 0xEE);
        ULONG ulOut = static_cast<ULONG>(out.size());
        if (c.bOneShot) {
            // The last byte is zeroed and the data enciphered without padding. Decrypting with
            // PKCS #7 then finds a pad length of 0, which is invalid.
            data.back() = 0;
            Bytes cipherText = oracle::Cipher(c.pszOpenSsl, true, key, nullptr, data, false);
            EXPECT_EQ(c.ulExpected, SKF_Decrypt(hKey, cipherText.data(), static_cast<ULONG>(cipherText.size()),
                                                out.data(), &ulOut));
            /* Nothing of the blocks before the bad one is handed out. */
            EXPECT_EQ(Bytes(64, 0xEE), out);
            // A refused one-shot leaves the output length at the 64 it was given.
            EXPECT_EQ(64u, ulOut);
            continue;
        }
        // Picks the update and final pair for the direction of this case.
        auto update = c.bEncrypt ? SKF_EncryptUpdate : SKF_DecryptUpdate;
        auto final = c.bEncrypt ? SKF_EncryptFinal : SKF_DecryptFinal;
        // The update must accept the data and hold back the partial block. For the 11-byte case, 8
        // bytes can go out and 3 are held. The final must then refuse that part block.
        ASSERT_EQ(SAR_OK, update(hKey, data.data(), static_cast<ULONG>(data.size()), out.data(), &ulOut));
        ulOut = static_cast<ULONG>(out.size());
        EXPECT_EQ(c.ulExpected, final(hKey, out.data(), &ulOut));
    }
}

/* ---- Inputs that 32 bits cannot count ---- */

/* Bytes a call holds back plus a new input of nearly 4 GiB: every cipher
 * and MAC road refuses the total before it copies or sends anything.  The
 * caller's buffer ends at a page nothing may touch, and the call runs in a
 * child process, so that a copy past either end ends the child only. */
struct HugeInputCase {
    // Each case gives ulHeld bytes first and then ulHuge bytes, and their sum passes 2^32 - 1.
    const char *pszName;
    ULONG ulAlg;
    // Which call takes the huge input: an encrypt or decrypt update, a one-shot SKF_Encrypt after
    // an update, or a MAC update.
    enum Road { EncryptUpdate, DecryptUpdate, OneShot, MacUpdate } eRoad;
    ULONG ulHeld;  /* bytes given first */
    // Held plus huge: 1 + 0xFFFFFFFF = 2^32, 16 + 0xFFFFFFF1 = 2^32 + 1, 16 + 0xFFFFFFF0 = 2^32,
    // and 8 + 0xFFFFFFF8 = 2^32.
    ULONG ulHuge;
    // When false, the output pointer is null, so the call is asked only for the size.
    bool bOutput;  /* false: a size query */
};

TEST_F(SkfFlow, InputsBeyondWhat32BitsCountAreRefusedBeforeAnythingIsCopied)
{
    ASSERT_TRUE(Connect(48));
    const HugeInputCase cases[] = {
        {"token encrypt update", SGD_SMS4_ECB, HugeInputCase::EncryptUpdate, 1, 0xFFFFFFFFu, true},
        {"token encrypt update, size query", SGD_SMS4_ECB, HugeInputCase::EncryptUpdate, 1, 0xFFFFFFFFu, false},
        {"token decrypt update", SGD_SMS4_CBC, HugeInputCase::DecryptUpdate, 16, 0xFFFFFFF1u, true},
        {"software encrypt update", ALG_SOFT_3DES_ECB, HugeInputCase::EncryptUpdate, 1, 0xFFFFFFFFu, true},
        {"software decrypt update", ALG_SOFT_3DES_ECB, HugeInputCase::DecryptUpdate, 1, 0xFFFFFFFFu, true},
        {"token one-shot", SGD_SMS4_ECB, HugeInputCase::OneShot, 1, 0xFFFFFFFFu, true},
        {"software one-shot", ALG_SOFT_3DES_ECB, HugeInputCase::OneShot, 1, 0xFFFFFFFFu, true},
        {"token MAC update", SGD_SMS4_MAC, HugeInputCase::MacUpdate, 16, 0xFFFFFFF0u, true},
        {"software MAC update", ALG_SOFT_3DES_ECB, HugeInputCase::MacUpdate, 8, 0xFFFFFFF8u, true},
    };
    // One buffer of 2^32 - 1 bytes serves every case. Last(ulHuge) puts each input at its end.
    oracle::GuardedBytes huge(0xFFFFFFFFu);
    ASSERT_NE(nullptr, huge.Data());
    for (const HugeInputCase &c : cases) {
        SCOPED_TRACE(c.pszName);
        Bytes key = skftest::RandomBytes(c.ulAlg == ALG_SOFT_3DES_ECB ? 24 : 16), first(16, 0x5A);
        HANDLE hKey = nullptr;
        ASSERT_EQ(SAR_OK, SKF_SetSymmKey(m_hDev, key.data(), c.ulAlg, &hKey));
        Keep(hKey);
        BLOCKCIPHERPARAM param = {};
        // The one-shot road pads. The update roads do not, so their held bytes stay part of a
        // block.
        param.PaddingType = c.eRoad == HugeInputCase::OneShot ? 1 : 0;
        BYTE abOut[64];
        ULONG ulOut = sizeof(abOut);
        HANDLE hMac = nullptr;
        if (c.eRoad == HugeInputCase::MacUpdate) {
            ASSERT_EQ(SAR_OK, SKF_MacInit(hKey, &param, &hMac));
            Keep(hMac);
            ASSERT_EQ(SAR_OK, SKF_MacUpdate(hMac, first.data(), c.ulHeld));
        } else if (c.eRoad == HugeInputCase::DecryptUpdate) {
            ASSERT_EQ(SAR_OK, SKF_DecryptInit(hKey, param));
            ASSERT_EQ(SAR_OK, SKF_DecryptUpdate(hKey, first.data(), c.ulHeld, abOut, &ulOut));
        } else {
            ASSERT_EQ(SAR_OK, SKF_EncryptInit(hKey, param));
            ASSERT_EQ(SAR_OK, SKF_EncryptUpdate(hKey, first.data(), c.ulHeld, abOut, &ulOut));
        }
        // The input ends exactly at the end of the buffer, so a copy past ulHuge bytes would run
        // off it.
        BYTE *pbHuge = huge.Last(c.ulHuge);
        int aPipe[2];
        ASSERT_EQ(0, pipe(aPipe));
        // The call runs in a child so that a crash ends only the child. The parent reads the code
        // through the pipe and the end through waitpid.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ULONG ulLen = sizeof(abOut), ulRet = 0;
            BYTE *pbOut = c.bOutput ? abOut : nullptr;
            switch (c.eRoad) {
            case HugeInputCase::EncryptUpdate: ulRet = SKF_EncryptUpdate(hKey, pbHuge, c.ulHuge, pbOut, &ulLen); break;
            case HugeInputCase::DecryptUpdate: ulRet = SKF_DecryptUpdate(hKey, pbHuge, c.ulHuge, pbOut, &ulLen); break;
            case HugeInputCase::OneShot: ulRet = SKF_Encrypt(hKey, pbHuge, c.ulHuge, pbOut, &ulLen); break;
            case HugeInputCase::MacUpdate: ulRet = SKF_MacUpdate(hMac, pbHuge, c.ulHuge); break;
            }
            // _exit leaves the child without running atexit handlers or gtest teardown inherited
            // from the parent. A failed write shows up as exit status 1.
            ssize_t nWritten = write(aPipe[1], &ulRet, sizeof(ulRet));
            _exit(nWritten == sizeof(ulRet) ? 0 : 1);
        }
        close(aPipe[1]);
        ULONG ulChild = 0;
        ssize_t nRead = read(aPipe[0], &ulChild, sizeof(ulChild));
        close(aPipe[0]);
        int iStatus = 0;
        ASSERT_EQ(pid, waitpid(pid, &iStatus, 0));
        // Counted as answered only if the child exited 0 after writing a whole code. A signal is
        // reported by its name.
        bool bAnswered = WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0 && nRead == sizeof(ulChild);
        EXPECT_TRUE(bAnswered) << "the call ended its process: "
                               << (WIFSIGNALED(iStatus) ? strsignal(WTERMSIG(iStatus)) : "exit");
        if (bAnswered) {
            EXPECT_EQ(SAR_INDATALENERR, ulChild);
        }
    }
}

struct DigestCase {
    const char *pszName;
    unsigned int ulAddr;
    ULONG ulAlg;
    const char *pszOpenSsl;
};

std::ostream &operator<<(std::ostream &os, const DigestCase &c) { return os << c.pszName; }

class SkfDigestFlow : public SkfFlow, public ::testing::WithParamInterface<DigestCase> {};

TEST_P(SkfDigestFlow, HashesAsOpenSslDoes)
{
    const DigestCase &c = GetParam();
    ASSERT_TRUE(Connect(c.ulAddr));
    Bytes data = skftest::RandomBytes(200);
    HANDLE hHash = nullptr;
    // No public key and no ID: a plain digest of the algorithm, with nothing hashed before the
    // data.
    ASSERT_EQ(SAR_OK, SKF_DigestInit(m_hDev, c.ulAlg, nullptr, nullptr, 0, &hHash));
    Keep(hHash);
    Bytes out(64);
    ULONG ulOut = static_cast<ULONG>(out.size());
    // 64 bytes of room covers the longest digest here, SHA-256's 32. resize trims to the length
    // the call reports.
    ASSERT_EQ(SAR_OK, SKF_Digest(hHash, data.data(), static_cast<ULONG>(data.size()), out.data(), &ulOut));
    out.resize(ulOut);
    EXPECT_EQ(skftest::Digest(c.pszOpenSsl, data), out);

    HANDLE hPieces = nullptr;
    ASSERT_EQ(SAR_OK, SKF_DigestInit(m_hDev, c.ulAlg, nullptr, nullptr, 0, &hPieces));
    Keep(hPieces);
    // 77 + 123 = 200, so the two updates cover all the data, split at a point that is not a block
    // boundary.
    ASSERT_EQ(SAR_OK, SKF_DigestUpdate(hPieces, data.data(), 77));
    ASSERT_EQ(SAR_OK, SKF_DigestUpdate(hPieces, data.data() + 77, 123));
    Bytes final(64);
    ULONG ulFinal = static_cast<ULONG>(final.size());
    ASSERT_EQ(SAR_OK, SKF_DigestFinal(hPieces, final.data(), &ulFinal));
    final.resize(ulFinal);
    EXPECT_EQ(skftest::Digest(c.pszOpenSsl, data), final);
}

INSTANTIATE_TEST_SUITE_P(Algorithms, SkfDigestFlow,
                         ::testing::Values(DigestCase{"Sm3", 21, SGD_SM3, "SM3"},
                                           DigestCase{"Sha1", 22, SGD_SHA1, "SHA1"},
                                           DigestCase{"Sha256", 23, SGD_SHA256, "SHA256"}),
                         [](const auto &info) { return std::string(info.param.pszName); });

TEST_F(SkfFlow, Sm3WithAPublicKeyHashesZFirst)
{
    ASSERT_TRUE(Connect(30));
    skftest::PkeyPtr key = skftest::Sm2Generate();
    ECCPUBLICKEYBLOB pub = skftest::Sm2PublicKeyBlob(key.get());
    BYTE abId[] = "1234567812345678";
    HANDLE hHash = nullptr;
    // With a public key and a 16-byte ID, SM3 first hashes the key's Z value, and the digest
    // becomes SM3(Z || M).
    ASSERT_EQ(SAR_OK, SKF_DigestInit(m_hDev, SGD_SM3, &pub, abId, 16, &hHash));
    Keep(hHash);
    Bytes message = skftest::RandomBytes(50);
    Bytes e(32);
    ULONG ulLen = 32;
    ASSERT_EQ(SAR_OK, SKF_Digest(hHash, message.data(), static_cast<ULONG>(message.size()), e.data(), &ulLen));
    // Z is computed independently from the same public key. The message is appended, and OpenSSL's
    // SM3 of the whole must match the token's digest.
    Bytes zm = skftest::Sm2Z(pub);
    zm.insert(zm.end(), message.begin(), message.end());
    EXPECT_EQ(skftest::Digest("SM3", zm), e);
}

}  // namespace
