/* The product operator end to end against the virtual token: PINs protected
 * on the wire, the session lost on the token and recovered, the press-button
 * wait with a callback that plays the user, and the wireless pairing and
 * identification of a peer.  Tokens on bus 5, each test its own address. */
#include <gtest/gtest.h>
#include <string.h>

#include <openssl/evp.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SarnCore/BrioContext.h"
#include "SarnCore/BrioOperator.h"
#include "SarnCore/GMSymKeyHandle.h"
#include "SarnCore/KeyObjectBrio.h"
#include "SoftCrypto/SymKeyHandle.h"
#include "VTokenContext.h"
#include "log/tests/LogCapture.h"
#include "vtoken/testkit/VTokenTestKit.h"

static const unsigned int BUS = 5;
static const char USER_PIN[] = "12345678";
static const char SO_PIN[] = "12345678";

using Bytes = std::vector<unsigned char>;

static Bytes Sm3(const Bytes &in)
{
    unsigned char out[32];
    unsigned int len = 0;
    EVP_Digest(in.data(), in.size(), out, &len, EVP_sm3(), nullptr);
    return Bytes(out, out + len);
}

class BrioOperatorTest : public ::testing::Test {
protected:
    ~BrioOperatorTest() override
    {
        for (CBrioOperator *pOp : m_vOperators) {
            pOp->Finalize();
            delete pOp;
        }
    }

    // Builds the serial the daemon keys each token's state by. For example, address 4 gives
    // "VTBRIO4". The length of this string also sets the size of the reset request checked later.
    std::string Serial(unsigned int ulAddr) const { return "VTBRIO" + std::to_string(ulAddr); }

    // The defaults are algorithm byte 0x13 (the value the PIN suite names SM2) and 10 user
    // retries. The stop tests rely on those 10 retries still being left after a cancelled wait.
    void AddToken(unsigned int ulAddr, unsigned int ulAlg = 0x13, unsigned int ulRetries = 10)
    {
        vtoken::TokenOptions opts;
        opts.serial = Serial(ulAddr);
        opts.bus = vtoken::RunBus(BUS);
        opts.address = ulAddr;
        opts.algByte = ulAlg;
        opts.userRetries = ulRetries;
        daemon.CreateToken(opts);
    }

    /* A connection as the product's device manager opens it. */
    CBrioOperator *Open(unsigned int ulAddr)
    {
        // Failures are recorded with EXPECT rather than ASSERT because this helper returns a
        // value. The test carries on with the operator even if the open failed.
        CBrioContext *pCtx = new CBrioContext();
        EXPECT_EQ(0u, pCtx->Open(DRIVER_TYPE_USB_BULK, DeviceNameOf(BUS, ulAddr).c_str(), true));
        CBrioOperator *pOp = new CBrioOperator(pCtx);
        // The operator is stored before Initialize runs. That way the fixture destructor still
        // finalizes and deletes it when initialization fails.
        m_vOperators.push_back(pOp);
        EXPECT_EQ(0u, pOp->Initialize(0));
        return pOp;
    }

    // Returns the device record. This is where the operator keeps the stored auth code length, the
    // session (transport) key and the external-authentication key that the tests read.
    static CDeviceInfo *Record(CBrioOperator *pOp) { return pOp->GetDeviceContext()->GetDeviceHandle(); }

    // Reads one named field of the token's state from the daemon as text. It is compared against
    // values such as "yes", "no" or "none".
    std::string Field(unsigned int ulAddr, const char *pszKey) { return daemon.StateField(Serial(ulAddr), pszKey); }

    vtoken::Daemon daemon;
    std::vector<CBrioOperator *> m_vOperators;
};

/* ---- PIN protection ---- */

class BrioPinTest : public BrioOperatorTest, public ::testing::WithParamInterface<unsigned int> {};

TEST_P(BrioPinTest, VerifyChangeAndLock)
{
    // SM2 uses address 1 and RSA uses address 2, so the two instantiations never share a token.
    // Three retries keep the lock sequence short.
    const unsigned int addr = GetParam() == 0x13 ? 1 : 2;
    AddToken(addr, GetParam(), 3);
    CBrioOperator *pOp = Open(addr);
    CDeviceInfo *pInfo = Record(pOp);

    // A successful verify leaves a 16-byte auth code in the record and a matching authorisation on
    // the token. The factory-PIN flag stays "yes" until the PIN is changed.
    ASSERT_EQ(0u, pOp->VerifyPIN(1, (char *)USER_PIN, 8));
    EXPECT_EQ(16u, pInfo->m_ulAuthCodeLen);
    EXPECT_EQ("valid for pin type 1", Field(addr, "auth-code"));
    EXPECT_EQ("yes", Field(addr, "user-pin-default"));

    // Changing the PIN clears the stored auth code and the factory-PIN flag. A null old PIN is
    // rejected by the argument check.
    ASSERT_EQ(0u, pOp->ChangePIN(1, (char *)USER_PIN, 8, (char *)"24681357", 8));
    EXPECT_EQ(0u, pInfo->m_ulAuthCodeLen);
    EXPECT_EQ("no", Field(addr, "user-pin-default"));
    EXPECT_EQ(ERR_NULL_ARGUMENT, pOp->ChangePIN(1, nullptr, 8, (char *)"1", 1));

    ASSERT_EQ(0u, pOp->VerifyPIN(1, (char *)"24681357", 8));
    EXPECT_EQ(16u, pInfo->m_ulAuthCodeLen);
    /* A wrong PIN clears the stored authorisation; the retries fall to the lock. */
    EXPECT_EQ(0x800063C2u, pOp->VerifyPIN(1, (char *)USER_PIN, 8));
    EXPECT_EQ(0u, pInfo->m_ulAuthCodeLen);
    EXPECT_EQ(0x800063C1u, pOp->VerifyPIN(1, (char *)USER_PIN, 8));
    EXPECT_EQ(0x800063C0u, pOp->VerifyPIN(1, (char *)USER_PIN, 8));
    // Three wrong attempts with three retries leave the token locked. From then on even the right
    // PIN is refused, and the daemon reports zero retries left.
    EXPECT_EQ(0x80006983u, pOp->VerifyPIN(1, (char *)"24681357", 8));
    EXPECT_EQ(0u, daemon.UserRetriesLeft(Serial(addr)));

    /* The administrator resets the token user: the factory PIN again. */
    unsigned int len = 8;
    // The length is passed as a variable because InitTokenUser writes back through it, as the
    // fetch-request test shows. The reset restores the configured three retries.
    ASSERT_EQ(0u, pOp->InitTokenUser(RESET_WITH_PIN, (unsigned char *)SO_PIN, len));
    EXPECT_EQ(3u, daemon.UserRetriesLeft(Serial(addr)));
    EXPECT_EQ("yes", Field(addr, "user-pin-default"));
    EXPECT_EQ(0u, pOp->VerifyPIN(1, (char *)USER_PIN, 8));
}

// Each parameter becomes its own named instantiation, SM2 or RSA, chosen by the same test as the
// address.
INSTANTIATE_TEST_SUITE_P(Tokens, BrioPinTest, ::testing::Values(0x13u, 3u),
                         [](const ::testing::TestParamInfo<unsigned int> &i) {
                             return std::string(i.param == 0x13 ? "SM2" : "RSA");
                         });

// The reset is done by fetching a challenge from the token and returning the issuer's answer. The
// test first probes the buffer size: a 20-byte buffer is too small, and len comes back as the
// serial length plus 16. For "VTBRIO3" that is 7 + 16 = 23.
TEST_F(BrioOperatorTest, ResetByIssuerAnswerToTheFetchedChallenge)
{
    AddToken(3);
    CBrioOperator *pOp = Open(3);
    unsigned char buf[64];
    unsigned int len = 20;
    EXPECT_EQ(ERR_BUFFER_TOO_SMALL, pOp->InitTokenUser(RESET_FETCH_REQUEST, buf, len));
    const std::string sn = Serial(3);
    EXPECT_EQ(sn.size() + 16, len);
    len = sizeof(buf);
    ASSERT_EQ(0u, pOp->InitTokenUser(RESET_FETCH_REQUEST, buf, len));
    ASSERT_EQ(sn.size() + 16, len);
    // The request starts with the token serial, and the 16 challenge bytes follow it.
    EXPECT_EQ(0, memcmp(buf, sn.data(), sn.size()));

    /* The issuer answers the challenge under the token's external-authentication key. */
    unsigned char answer[64];
    unsigned int answerLen = sizeof(answer);
    // The 16 challenge bytes after the serial are encrypted with algorithm 0x13 in CBC mode, with
    // no IV, under the record's m_pbAuthKey. The ciphertext is sent back as the answer.
    ASSERT_EQ(0u, CSymKeyHandle::Encrypt(0x13, SC_MODE_CBC, Record(pOp)->m_pbAuthKey, nullptr, buf + sn.size(), 16,
                                         answer, &answerLen));
    ASSERT_EQ(0u, pOp->InitTokenUser(RESET_SEND_ANSWER, answer, answerLen));
    EXPECT_EQ("yes", Field(3, "user-pin-default"));

    // Flags 0 and 4 lie outside the accepted reset modes. Each is refused with ERR_BAD_FLAG.
    for (unsigned char flag : {0, 4}) {
        len = sizeof(buf);
        EXPECT_EQ(ERR_BAD_FLAG, pOp->InitTokenUser(flag, buf, len));
    }
    EXPECT_EQ(ERR_NULL_ARGUMENT, pOp->InitTokenUser(RESET_WITH_PIN, nullptr, len));
}

/* Another connection's session key replaces this one's on the token: the
 * next PIN command finds the session lost, forces a new key and succeeds.
 * The refusal is what the design waits for: no error in the log. */
TEST_F(BrioOperatorTest, SessionLostOnTheTokenIsRecovered)
{
    // Two operators are opened on one token, so their session keys compete.
    AddToken(4);
    CBrioOperator *pFirst = Open(4);
    CBrioOperator *pSecond = Open(4);
    // The capture starts only after both opens. Their setup traces therefore do not count toward
    // the checks below.
    logtest::CLogCapture log;
    ASSERT_TRUE(log.Started());
    ASSERT_EQ(0u, pFirst->VerifyPIN(1, (char *)USER_PIN, 8));
    unsigned char key[16];
    // The first connection's transport key is saved. After recovery it must differ, which shows a
    // new key was negotiated.
    memcpy(key, Record(pFirst)->m_pbTransKey, 16);
    // A forced session key from the second connection replaces the first connection's key on the
    // token. The next secure command of the first connection is then refused.
    ASSERT_EQ(0u, pSecond->SetSessionKey(true));
    ASSERT_EQ(0u, pFirst->VerifyPIN(1, (char *)USER_PIN, 8));
    EXPECT_NE(0, memcmp(key, Record(pFirst)->m_pbTransKey, 16));
    // The same steal and recover is repeated before ChangePIN and before InitTokenUser. Each of
    // the three PIN commands must recover on its own.
    ASSERT_EQ(0u, pSecond->SetSessionKey(true));
    EXPECT_EQ(0u, pFirst->ChangePIN(1, (char *)USER_PIN, 8, (char *)"11112222", 8));
    ASSERT_EQ(0u, pSecond->SetSessionKey(true));
    unsigned int len = 8;
    EXPECT_EQ(0u, pFirst->InitTokenUser(RESET_WITH_PIN, (unsigned char *)SO_PIN, len));
    /* A status read, the step that stands for the channel check. */
    ASSERT_EQ(0u, pFirst->SetSessionKey(true));
    unsigned char byLeft = 0;
    EXPECT_EQ(0u, pSecond->GetPINStatus(1, &byLeft, nullptr, nullptr, nullptr));
    std::string strLog = log.Text();
    // The log must show the token's expected refusal and no ERROR line at all. If the check fails,
    // the first 4000 characters of the log are printed.
    EXPECT_TRUE(log.Contains("CHECK SW1SW2 answered 0x8000f5")) << strLog.substr(0, 4000);
    EXPECT_EQ("", log.ErrorLines());
}

/* The first secure command of a connection finds no channel: the channel is
 * set up and the command sent again, traced as the answer it looks for.
 * What reaches the caller (a wrong PIN, a token the product key did not
 * sign) stays an error. */
struct FirstCommandCase {
    const char *pszName;
    bool bForeignSignature;
    // Runs the operation on a freshly opened operator and returns its result code.
    std::function<unsigned int(CBrioOperator *)> fnCall;
    unsigned int ulResult;                /* ANY_FAILURE: a code that is not 0 */
    std::vector<std::string> astrLogged;  /* parts of the log */
    std::string strError;                 /* part of an ERROR line; empty: no ERROR line */
};

// Lets googletest print a case by its name instead of dumping its bytes.
void PrintTo(const FirstCommandCase &c, std::ostream *pOut) { *pOut << c.pszName; }

// All bits set, a value no case expects as an exact result. The test compares against it to accept
// any nonzero code.
const unsigned int ANY_FAILURE = ~0u;
// Every case expects this line, because every case opens a fresh connection that has no secure
// channel yet.
const std::string NO_CHANNEL = "SendAPDUCmd - CHECK SecurityMode answered 0x00000107 as expected";

// Each entry gives the case name, whether the token carries a foreign signature, the call, the
// expected result, the log fragments and the expected ERROR fragment. The WrongPin and
// ForeignToken entries show that a real failure still reaches the caller and the ERROR log.
const FirstCommandCase FIRST_COMMAND_CASES[] = {
    {"Verify", false, [](CBrioOperator *pOp) { return pOp->VerifyPIN(1, (char *)USER_PIN, 8); }, 0,
     {NO_CHANNEL, "VerifyPIN - pDeviceContext->GetAPDUPin()->VerifyPIN_Request answered 0x00000107 as expected",
      "VerifyPIN - SetSessionKey success"},
     ""},
    /* The token's first operation log entry creates the log file. */
    {"Change", false, [](CBrioOperator *pOp) { return pOp->ChangePIN(1, (char *)USER_PIN, 8, (char *)"Issued2026", 10); },
     0, {NO_CHANNEL, "GetFileInfo - SendAPDUCmd answered 0x8000f102 as expected", "RecordSarnLog [HRESULT:0x0]"}, ""},
    {"Status", false,
     [](CBrioOperator *pOp) {
         // Receives the remaining tries. The test does not check it.
         unsigned char byLeft = 0;
         return pOp->GetPINStatus(1, &byLeft, nullptr, nullptr, nullptr);
     },
     0, {NO_CHANNEL, "GetPINStatus - m_pDeviceContext->GetAPDUPin()->GetPINStatus answered 0x00000107 as expected"},
     ""},
    {"KeyCheck", false, [](CBrioOperator *pOp) { return pOp->SetSessionKey(false); }, 0, {NO_CHANNEL}, ""},
    {"WrongPin", false, [](CBrioOperator *pOp) { return pOp->VerifyPIN(1, (char *)"87654321", 8); }, 0x800063C9u,
     {NO_CHANNEL}, "ERROR VerifyPIN - pDeviceContext->GetAPDUPin()->VerifyPIN_Response failed(0x800063c9)"},
    {"ForeignToken", true, [](CBrioOperator *pOp) { return pOp->VerifyPIN(1, (char *)USER_PIN, 8); }, ANY_FAILURE,
     {NO_CHANNEL}, "ERROR VerifyPIN - SetSessionKey failed("},
};

class BrioFirstCommandTest : public BrioOperatorTest, public ::testing::WithParamInterface<FirstCommandCase> {};

TEST_P(BrioFirstCommandTest, NoChannelYetIsNoError)
{
    // Every case uses address 50. Each test instance builds its own fixture and daemon, so the
    // tokens never meet.
    const FirstCommandCase &c = GetParam();
    vtoken::TokenOptions opts;
    opts.serial = Serial(50);
    opts.bus = vtoken::RunBus(BUS);
    opts.address = 50;
    // The daemon flag creates a token whose signature the product key does not match. The session
    // key setup then fails.
    if (c.bForeignSignature) opts.extraArgs = {"--foreign-signature"};
    daemon.CreateToken(opts);
    CBrioOperator *pOp = Open(50);
    // The capture starts after Open, so only the traced call is checked.
    logtest::CLogCapture log;
    ASSERT_TRUE(log.Started());
    unsigned int ulRet = c.fnCall(pOp);
    // With the sentinel any nonzero code passes. Otherwise the exact code must match, printed in
    // hex on failure.
    if (c.ulResult == ANY_FAILURE) EXPECT_NE(0u, ulRet);
    else EXPECT_EQ(c.ulResult, ulRet) << std::hex << ulRet;
    std::string strLog = log.Text();
    for (const std::string &strPart : c.astrLogged)
        EXPECT_NE(std::string::npos, strLog.find(strPart)) << strPart << "\n" << strLog.substr(0, 4000);
    std::string strErrors = log.ErrorLines();
    if (c.strError.empty()) EXPECT_EQ("", strErrors);
    else EXPECT_NE(std::string::npos, strErrors.find(c.strError)) << strErrors;
    // Whatever the case, the no-channel answer must never appear on an ERROR line.
    EXPECT_EQ(std::string::npos, strErrors.find("CHECK SecurityMode")) << strErrors;
}

INSTANTIATE_TEST_SUITE_P(Calls, BrioFirstCommandTest, ::testing::ValuesIn(FIRST_COMMAND_CASES),
                         [](const ::testing::TestParamInfo<FirstCommandCase> &i) { return std::string(i.param.pszName); });

TEST_F(BrioOperatorTest, SymmetricKeysOtherThanSm1AreSoftware)
{
    AddToken(5);
    CBrioOperator *pOp = Open(5);
    // Only the first three key bytes are set and the rest are zero. The content does not matter
    // for the handle's type.
    unsigned char key[16] = {1, 2, 3};
    void *h = nullptr;
    ASSERT_EQ(0u, pOp->InitSymKey(SC_ALG_SM4, 1, SC_MODE_CBC, key, nullptr, &h));
    ASSERT_NE(nullptr, h);
    CSymKeyHandle *pHandle = static_cast<CSymKeyHandle *>(h);
    // An SM4 key must not produce the on-token handle type. The dynamic_cast to CGMSymKeyHandle
    // therefore yields null.
    EXPECT_EQ(nullptr, dynamic_cast<CGMSymKeyHandle *>(pHandle));
    CSymKeyHandle::Release(pHandle);

    /* SM1 is the token's own cipher: the handle is an on-token one, or the
     * token's refusal comes back (the virtual token offers no SM1). */
    h = nullptr;
    // For SM1 the outcome depends on the token, so both branches are accepted.
    unsigned int ulRet = pOp->InitSymKey(ALG_SM1, 1, SC_MODE_ECB, key, nullptr, &h);
    pHandle = static_cast<CSymKeyHandle *>(h);
    if (ulRet == 0) {
        EXPECT_NE(nullptr, dynamic_cast<CGMSymKeyHandle *>(pHandle));
        CSymKeyHandle::Release(pHandle);
    } else {
        // Only the upper 16 bits are checked, against 0x8000, the prefix the token status codes in
        // this file carry. The handle must stay null.
        EXPECT_EQ(0x80000000u, ulRet & 0xFFFF0000u) << std::hex << ulRet;
        EXPECT_EQ(nullptr, h);
    }
}

/* ---- press-button confirmation ---- */

/* Plays the user of the confirmation prompt: shows it (runs the wait in a
 * worker thread while the calling thread keeps the device mutex), presses
 * the token's button after N polls, or cancels or lets the time run out. */
struct PlayedUser {
    vtoken::Daemon *pDaemon = nullptr;
    std::string strSerial;
    // If 0, the callback presses before starting the wait, so no poll is needed.
    int iPressAfter = -1;        /* polls before the press; -1 never */
    // On this poll the callback returns ulStopStatus instead of 0, which ends the wait with that
    // status.
    int iStopAfter = -1;         /* polls before the stop status */
    unsigned int ulStopStatus = 0;
    // Incremented from the worker thread that runs the wait and read by the test after the join.
    // The atomic keeps that read well-defined.
    std::atomic<int> iPolls{0};
    // The non-poll callback codes, in the order they arrived.
    std::vector<unsigned int> vCodes;
    // A copy of the record as handed over. It is overwritten by each later operation that passes
    // one.
    PressButtonRecord stSeen;    /* the record as handed over */

    // Poll calls only count, press the button on the iPressAfter-th poll, and return the stop
    // status on the iStopAfter-th poll. Any other code is logged, and its record is copied and
    // then waited on in a worker thread. For iPressAfter = 3, polls 1 and 2 return 0 without
    // pressing and poll 3 presses. The wait then ends with iPolls at 3.
    static long Callback(unsigned int ulCode, void *pContext, void *pArg)
    {
        PlayedUser *pUser = static_cast<PlayedUser *>(pContext);
        if (ulCode == CALLBACK_WAIT_STATUS) {
            int n = ++pUser->iPolls;
            if (n == pUser->iPressAfter) pUser->pDaemon->SetButton(pUser->strSerial, "now");
            return n == pUser->iStopAfter ? (long)pUser->ulStopStatus : 0;
        }
        pUser->vCodes.push_back(ulCode);
        // With no record there is nothing to wait on, so the code is logged and 0 returned.
        if (pArg == nullptr) return 0;
        memcpy(&pUser->stSeen, pArg, sizeof(PressButtonRecord));
        if (pUser->iPressAfter == 0) pUser->pDaemon->SetButton(pUser->strSerial, "now");
        unsigned long ulResult = 0;
        // The lambda captures by reference. Joining before returning keeps ulResult and the record
        // alive for the whole wait.
        std::thread worker([&] { ulResult = CBrioOperator::WaitPressButton(pContext, pArg); });
        worker.join();
        return (long)ulResult;
    }
};

class BrioButtonTest : public BrioOperatorTest {
protected:
    CBrioOperator *OpenWaiting(unsigned int ulAddr, PlayedUser &user)
    {
        AddToken(ulAddr);
        CBrioOperator *pOp = Open(ulAddr);
        // The button is set to never, so every operation waits until a callback presses or stops.
        daemon.SetButton(Serial(ulAddr), "never");
        user.pDaemon = &daemon;
        user.strSerial = Serial(ulAddr);
        return pOp;
    }

    /* The operation under the device mutex, as the SKF layer runs it. */
    template <class F>
    static unsigned int UnderMutex(CBrioOperator *pOp, F fn)
    {
        // EXPECT rather than ASSERT because this template returns the operation's result.
        EXPECT_EQ(0u, pOp->GetDeviceContext()->WaitDevMutex());
        unsigned int ulRet = fn();
        pOp->GetDeviceContext()->ReleaseDevMutex();
        return ulRet;
    }
};

class BrioPressTest : public BrioButtonTest, public ::testing::WithParamInterface<int> {};

TEST_P(BrioPressTest, VerifyWaitsUntilThePress)
{
    PlayedUser user;
    user.iPressAfter = GetParam();
    // The parameters 0, 1 and 3 give addresses 10, 11 and 13.
    const unsigned int addr = 10 + (unsigned int)GetParam();
    CBrioOperator *pOp = OpenWaiting(addr, user);
    logtest::CLogCapture log;
    ASSERT_TRUE(log.Started());
    unsigned int ulRet = UnderMutex(pOp, [&] {
        return pOp->VerifyPIN(1, (char *)USER_PIN, 8, &PlayedUser::Callback, &user);
    });
    EXPECT_EQ(0u, ulRet);
    // The poll count equals the parameter. With 0 the press comes before the wait, so no poll
    // happens.
    EXPECT_EQ(GetParam(), user.iPolls.load());
    /* The token's "not pressed yet" is what the wait looks for. */
    EXPECT_TRUE(log.Contains("CHECK SW1SW2 answered 0x8000f321 as expected")) << log.Text().substr(0, 4000);
    EXPECT_EQ("", log.ErrorLines());
    // Exactly one non-poll code is expected, the verify press request, and the authorisation is
    // stored afterwards.
    ASSERT_EQ(1u, user.vCodes.size());
    EXPECT_EQ(CALLBACK_PRESS_VERIFY_PIN, user.vCodes[0]);
    EXPECT_EQ(16u, Record(pOp)->m_ulAuthCodeLen);

    /* The record as handed to the callback. */
    const unsigned char *r = user.stSeen.pbBytes;
    void *pObject = nullptr;
    OperationCallback pfn = nullptr;
    memcpy(&pObject, r, 8);
    memcpy(&pfn, r + 272, 8);
    EXPECT_EQ((void *)pOp, pObject);
    EXPECT_EQ(2, r[8]);
    EXPECT_EQ(1, r[9]);
    EXPECT_EQ(8, r[10]);
    EXPECT_EQ(0, memcmp(r + 11, USER_PIN, 8));
    EXPECT_EQ(&PlayedUser::Callback, pfn);
}

INSTANTIATE_TEST_SUITE_P(Polls, BrioPressTest, ::testing::Values(0, 1, 3));

struct StopCase {
    const char *name;
    unsigned int status;
    int after;
};

class BrioStopTest : public BrioButtonTest, public ::testing::WithParamInterface<StopCase> {};

/* Cancel and time-out end the token's pending wait; the next operation works. */
TEST_P(BrioStopTest, EndsTheTokensWait)
{
    PlayedUser user;
    user.iStopAfter = GetParam().after;
    user.ulStopStatus = GetParam().status;
    // The stop after 1 or 2 polls gives addresses 21 and 22.
    const unsigned int addr = 20 + (unsigned int)GetParam().after;
    CBrioOperator *pOp = OpenWaiting(addr, user);
    std::string strErrors;
    unsigned int ulRet = 0;
    {
        logtest::CLogCapture log;
        ASSERT_TRUE(log.Started());
        ulRet = UnderMutex(pOp, [&] {
            return pOp->VerifyPIN(1, (char *)USER_PIN, 8, &PlayedUser::Callback, &user);
        });
        strErrors = log.ErrorLines();
    }
    /* The stop reaches the caller: an error, and only the stop is one. */
    char szStop[64];
    // The expected ERROR line carries the stop status as eight lowercase hex digits.
    snprintf(szStop, sizeof(szStop), "ERROR WaitPressButton - VerifyPIN failed(0x%08x)", GetParam().status);
    EXPECT_NE(std::string::npos, strErrors.find(szStop)) << strErrors;
    EXPECT_EQ(std::string::npos, strErrors.find("0x8000f321")) << strErrors;
    EXPECT_EQ(GetParam().status, ulRet);
    EXPECT_EQ(GetParam().after, user.iPolls.load());
    // After the stop the token is no longer waiting and no authorisation is stored. All 10 retries
    // remain, so a stop does not count as a wrong PIN.
    EXPECT_EQ("no", Field(addr, "button-waiting"));
    EXPECT_EQ(0u, Record(pOp)->m_ulAuthCodeLen);
    EXPECT_EQ(10u, daemon.UserRetriesLeft(Serial(addr)));

    daemon.SetButton(Serial(addr), "now");
    // With the button already pressed the verify finishes without asking the callback for a press.
    // vCodes keeps only the first call's code.
    EXPECT_EQ(0u, pOp->VerifyPIN(1, (char *)USER_PIN, 8, &PlayedUser::Callback, &user));
    EXPECT_EQ(1u, user.vCodes.size());
}

INSTANTIATE_TEST_SUITE_P(Stops, BrioStopTest,
                         ::testing::Values(StopCase{"Cancelled", SCARD_W_CANCELLED_BY_USER, 1},
                                           StopCase{"TimedOut", SCARD_E_TIMEOUT, 2}),
                         [](const ::testing::TestParamInfo<StopCase> &i) { return std::string(i.param.name); });

TEST_F(BrioButtonTest, ChangeAndResetWaitWithTheirRecords)
{
    PlayedUser user;
    user.iPressAfter = 1;
    CBrioOperator *pOp = OpenWaiting(30, user);
    ASSERT_EQ(0u, UnderMutex(pOp, [&] {
        return pOp->ChangePIN(1, (char *)USER_PIN, 8, (char *)"135790", 6, &PlayedUser::Callback, &user);
    }));
    // This points into user.stSeen. The reset call overwrites that copy, so the same pointer later
    // reads the reset record.
    const unsigned char *r = user.stSeen.pbBytes;
    // Change record: byte 8 is 3, bytes 10 and 11 onward hold the old PIN's length and bytes, and
    // bytes 19 and 20 onward the new PIN's. The new length sits right after the 8-byte old PIN.
    EXPECT_EQ(3, r[8]);
    EXPECT_EQ(8, r[10]);
    EXPECT_EQ(0, memcmp(r + 11, USER_PIN, 8));
    EXPECT_EQ(6, r[19]);
    EXPECT_EQ(0, memcmp(r + 20, "135790", 6));
    EXPECT_EQ("no", Field(30, "user-pin-default"));

    // The button is set back to never and the poll count cleared. The reset then waits again and
    // is pressed on its first poll.
    daemon.SetButton(Serial(30), "never");
    user.iPolls = 0;
    unsigned int len = 8;
    ASSERT_EQ(0u, UnderMutex(pOp, [&] {
        return pOp->InitTokenUser(RESET_WITH_PIN, (unsigned char *)SO_PIN, len, &PlayedUser::Callback, &user);
    }));
    // Reset record: byte 8 is 5, byte 9 the reset flag, a 4-byte length at offset 10, and the SO
    // PIN from offset 14.
    EXPECT_EQ(5, r[8]);
    EXPECT_EQ(RESET_WITH_PIN, r[9]);
    uint32_t ulLen = 0;
    memcpy(&ulLen, r + 10, 4);
    EXPECT_EQ(8u, ulLen);
    EXPECT_EQ(0, memcmp(r + 14, SO_PIN, 8));
    EXPECT_EQ("yes", Field(30, "user-pin-default"));
    EXPECT_EQ((std::vector<unsigned int>{CALLBACK_PRESS_CHANGE_PIN, CALLBACK_PRESS_RESET}), user.vCodes);

    /* Each change is logged once, by the thread that holds the device mutex
     * (the worker never waits for it). */
    _QV_LOG_INFO log[SARN_LOG_RECORDS];
    unsigned int count = 0;
    // The log order is checked only when the export succeeds. Slots marked SARN_LOG_EMPTY are
    // skipped, and exactly one ChgPin followed by one RstApp must remain.
    if (pOp->ExportSarnLog(log, &count) == 0) {
        std::vector<std::string> tags;
        for (unsigned int i = 0; i < count; ++i)
            if (log[i].bySeq != SARN_LOG_EMPTY) tags.push_back(log[i].szTag);
        EXPECT_EQ((std::vector<std::string>{"ChgPin", "RstApp"}), tags);
    }
}

TEST_F(BrioButtonTest, WithoutCallbackTheButtonStatusComesBack)
{
    PlayedUser user;
    CBrioOperator *pOp = OpenWaiting(31, user);
    // Without a callback the not-pressed status is returned as the result instead of waiting.
    EXPECT_EQ(SW_BUTTON_NOT_PRESSED, pOp->VerifyPIN(1, (char *)USER_PIN, 8, nullptr, nullptr));
    /* A PIN the wait could not take is refused and the token's wait ended. */
    std::string longPin(33, '1');
    EXPECT_EQ(ERR_BAD_LENGTH,
              pOp->VerifyPIN(1, (char *)longPin.c_str(), 33, &PlayedUser::Callback, &user));
    // The 33-byte PIN is refused before the callback is ever asked for a press.
    EXPECT_TRUE(user.vCodes.empty());
    EXPECT_EQ("no", Field(31, "button-waiting"));
}

TEST_F(BrioButtonTest, WaitRefusesBadRecordsUnsent)
{
    PlayedUser user;
    CBrioOperator *pOp = OpenWaiting(32, user);
    // A null record is refused before anything else.
    EXPECT_EQ(ERR_NULL_ARGUMENT, CBrioOperator::WaitPressButton(&user, nullptr));
    PressButtonRecord r;
    // A verify record is built as the operator would build it. Then byte 8, the operation code, is
    // set to 6, which the wait refuses with ERR_BAD_FLAG.
    ASSERT_EQ(0u, PressButtonWritePin(&r, pOp, 1, USER_PIN, 8, &PlayedUser::Callback));
    r.pbBytes[8] = 6;
    EXPECT_EQ(ERR_BAD_FLAG, CBrioOperator::WaitPressButton(&user, &r));
    EXPECT_EQ("no", Field(32, "button-waiting"));  /* nothing was sent */
    // No poll means the refusal happened before the wait loop.
    EXPECT_EQ(0, user.iPolls.load());
    EXPECT_EQ(ERR_NULL_ARGUMENT, CBrioOperator::CancelPressButton(nullptr));
}

/* A signature held back until the press: code 4 with the digest in the
 * record, the signature written back by the wait. */
TEST_F(BrioButtonTest, SignatureWaitsAndComesBackThroughTheRecord)
{
    PlayedUser user;
    user.iPressAfter = 2;
    CBrioOperator *pOp = OpenWaiting(33, user);
    // The button is pressed for setup, so the verify and key generation do not wait. It is set
    // back to never before signing.
    daemon.SetButton(Serial(33), "now");
    ASSERT_EQ(0u, pOp->VerifyPIN(1, (char *)USER_PIN, 8));
    ASSERT_EQ(0u, pOp->CreateContainer((char *)"sign"));
    void *pKeyCtx = nullptr;
    ASSERT_EQ(0u, pOp->GenerateKeyPair((char *)"sign", KEY_SPEC_SIGNATURE, TOKEN_ALG_SM2, &pKeyCtx));
    std::unique_ptr<CAsymKeyObject> key(static_cast<CAsymKeyObject *>(pKeyCtx));
    daemon.SetButton(Serial(33), "never");

    unsigned char digest[32];
    // The digest bytes are i*11 truncated to a byte. For example, byte 3 is 33 and byte 31 is 341
    // mod 256 = 85.
    for (int i = 0; i < 32; ++i) digest[i] = (unsigned char)(i * 11);
    unsigned char sig[64];
    unsigned int sigLen = sizeof(sig);
    // Held in a unique_ptr, so reset() ends each capture at a chosen point. The later cancelled
    // sign is captured separately.
    std::unique_ptr<logtest::CLogCapture> log(new logtest::CLogCapture());
    ASSERT_TRUE(log->Started());
    unsigned int ulRet = UnderMutex(pOp, [&] {
        return CAsymKeyObjectBrio::PrikeySign(key.get(), SC_HASH_SM3, digest, 32, sig, &sigLen,
                                              &PlayedUser::Callback, &user);
    });
    ASSERT_EQ(0u, ulRet);
    EXPECT_TRUE(log->Contains("answered 0x8000f321 as expected")) << log->Text().substr(0, 4000);
    EXPECT_EQ("", log->ErrorLines());
    log.reset();
    // A 64-byte SM2 signature is returned after two polls. It verifies under the pair's public
    // key.
    EXPECT_EQ(64u, sigLen);
    EXPECT_EQ(2, user.iPolls.load());
    EXPECT_EQ(std::vector<unsigned int>{CALLBACK_PRESS_SIGN}, user.vCodes);
    EXPECT_EQ(0u, key->PubkeyVerify(SC_HASH_SM3, digest, 32, sig, 64));
    // Sign record: bytes 0-7 hold the key object pointer, byte 8 is 4, a 2-byte length sits at
    // offset 9, and the digest follows from offset 11.
    const unsigned char *r = user.stSeen.pbBytes;
    void *pObject = nullptr;
    memcpy(&pObject, r, 8);
    EXPECT_EQ((void *)key.get(), pObject);
    EXPECT_EQ(4, r[8]);
    unsigned short usLen = 0;
    memcpy(&usLen, r + 9, 2);
    EXPECT_EQ(32, usLen);
    EXPECT_EQ(0, memcmp(r + 11, digest, 32));

    /* A cancelled confirmation comes back as the callback's result. */
    daemon.SetButton(Serial(33), "never");
    // A fresh user that never presses and stops on its first poll with the cancel status.
    PlayedUser cancel;
    cancel.pDaemon = &daemon;
    cancel.strSerial = Serial(33);
    cancel.iStopAfter = 1;
    cancel.ulStopStatus = SCARD_W_CANCELLED_BY_USER;
    sigLen = sizeof(sig);
    log.reset(new logtest::CLogCapture());
    EXPECT_EQ(SCARD_W_CANCELLED_BY_USER, CAsymKeyObjectBrio::PrikeySign(key.get(), SC_HASH_SM3, digest, 32, sig,
                                                                        &sigLen, &PlayedUser::Callback, &cancel));
    // 0x8010006e is the value of SCARD_W_CANCELLED_BY_USER. The cancel shows up as PrikeySign's
    // failure in the log.
    EXPECT_TRUE(log->Contains("ERROR PrikeySign - SignDigest failed(0x8010006e)")) << log->ErrorLines();
    log.reset();
    EXPECT_EQ("no", Field(33, "button-waiting"));
}

/* ---- the user PIN asked for by the token (code 1) ---- */

struct PinGiver {
    CBrioOperator *pOp = nullptr;
    // A nonzero answer is returned unchanged, which stands in for a user who refuses.
    long lAnswer = 0;     /* 0: verify the PIN and let the operation repeat */
    int iCalls = 0;
    static long Callback(unsigned int ulCode, void *pContext, void *)
    {
        PinGiver *p = static_cast<PinGiver *>(pContext);
        EXPECT_EQ(CALLBACK_NEED_USER_PIN, ulCode);
        ++p->iCalls;
        if (p->lAnswer != 0) return p->lAnswer;
        // Verifies the PIN on the same operator and returns that result, so the operation can try
        // once more.
        return (long)p->pOp->VerifyPIN(1, (char *)USER_PIN, 8);
    }
};

TEST_F(BrioOperatorTest, RefusedForTheUserPinAsksForItOnce)
{
    AddToken(6);
    CBrioOperator *pOp = Open(6);
    PinGiver refuse;
    // The refusal code is passed through CreateContainer unchanged, and the callback is asked
    // exactly once.
    refuse.lAnswer = 0x0A000025;
    EXPECT_EQ(0x0A000025u, pOp->CreateContainer((char *)"c1", &PinGiver::Callback, &refuse));
    EXPECT_EQ(1, refuse.iCalls);
    // Without a callback the token's own refusal comes back. The later create under the same name
    // succeeds, which shows the refused call created nothing.
    EXPECT_EQ(0x80006982u, pOp->CreateContainer((char *)"c1", nullptr, nullptr));

    PinGiver give;
    give.pOp = pOp;
    ASSERT_EQ(0u, pOp->CreateContainer((char *)"c1", &PinGiver::Callback, &give));
    EXPECT_EQ(1, give.iCalls);

    /* Decryption with the container's key after the authorisation ended:
     * the PIN through code 1, then the one more attempt. */
    void *pKeyCtx = nullptr;
    ASSERT_EQ(0u, pOp->GenerateKeyPair((char *)"c1", KEY_SPEC_EXCHANGE, TOKEN_ALG_SM2, &pKeyCtx));
    std::unique_ptr<CAsymKeyObject> pair(static_cast<CAsymKeyObject *>(pKeyCtx));
    // The 23 characters plus the terminating NUL fill the 24 bytes.
    const unsigned char msg[24] = "a message for the token";
    unsigned char cipher[24 + SM2_CIPHER_OVERHEAD];
    unsigned int cipherLen = sizeof(cipher);
    ASSERT_EQ(0u, pair->PubkeyEnc((unsigned char *)msg, sizeof(msg), cipher, &cipherLen));
    // Clearing the authorisation makes the decryption ask for the PIN again through the callback.
    ASSERT_EQ(0u, pOp->ClearAuthCode());
    give.iCalls = 0;
    unsigned char plain[64];
    unsigned int plainLen = sizeof(plain);
    ASSERT_EQ(0u, CAsymKeyObjectBrio::PrikeyDec(pair.get(), cipher, cipherLen, plain, &plainLen,
                                                &PinGiver::Callback, &give));
    EXPECT_EQ(1, give.iCalls);
    ASSERT_EQ(sizeof(msg), plainLen);
    EXPECT_EQ(0, memcmp(msg, plain, sizeof(msg)));
    // With the authorisation cleared again and a refusing user, the refusal code comes back from
    // PrikeyDec.
    ASSERT_EQ(0u, pOp->ClearAuthCode());
    plainLen = sizeof(plain);
    EXPECT_EQ(0x0A000025u, CAsymKeyObjectBrio::PrikeyDec(pair.get(), cipher, cipherLen, plain, &plainLen,
                                                         &PinGiver::Callback, &refuse));

    unsigned char key[16] = {0};
    // The RSA1024 import with a 16-byte key is refused as a bad key type before any PIN request.
    // give.iCalls stays at 1 from the decryption.
    EXPECT_EQ(ERR_BAD_KEY_TYPE, pOp->ImportKeyPair((char *)"c1", 2, TOKEN_ALG_RSA1024, key, 16, nullptr, 0, nullptr,
                                                   &PinGiver::Callback, &give));
    EXPECT_EQ(1, give.iCalls);
}

/* ---- wireless pairing and identification ---- */

class BrioWirelessTest : public BrioOperatorTest {
protected:
    void SetUp() override
    {
        // Fills the 64 peer bytes with 0x40 to 0x7F, used as the peer's public point.
        for (int i = 0; i < 64; ++i) peer[i] = (unsigned char)(0x40 + i);
    }
    /* The pairing secret as the token derives it. */
    Bytes Secret(CBrioOperator *pOp)
    {
        Bytes out;
        for (unsigned char tag = 1; tag <= 2; ++tag) {
            Bytes in{tag};
            in.insert(in.end(), Record(pOp)->m_pbAuthKey, Record(pOp)->m_pbAuthKey + 16);
            in.insert(in.end(), peer, peer + 64);
            Bytes h = Sm3(in);
            out.insert(out.end(), h.begin(), h.end());
        }
        return out;
    }
    unsigned char peer[64];
};

TEST_F(BrioWirelessTest, PairThenIdentifyInsteadOfAPin)
{
    AddToken(40);
    CBrioOperator *pOp = Open(40);
    unsigned char out[256];
    unsigned int len = sizeof(out);
    /* Pairing needs a verified PIN. */
    EXPECT_EQ(0x80006982u, pOp->WirelessAuth(TOKEN_ALG_SM2, peer, out, &len));
    ASSERT_EQ(0u, pOp->VerifyPIN(1, (char *)USER_PIN, 8));
    len = sizeof(out);
    ASSERT_EQ(0u, pOp->WirelessAuth(TOKEN_ALG_SM2, peer, out, &len));
    ASSERT_EQ(64u, len);
    Bytes secret = Secret(pOp);
    EXPECT_EQ(secret, Bytes(out, out + 64));
    /* Algorithm 6: the same point after its format byte. */
    unsigned char point[65] = {0x04};
    memcpy(point + 1, peer, 64);
    len = sizeof(out);
    ASSERT_EQ(0u, pOp->WirelessAuth(6, point, out, &len));
    EXPECT_EQ(secret, Bytes(out, out + len));

    // The authorisation is cleared on the token and in the record. Only the identification below
    // can restore it.
    ASSERT_EQ(0u, pOp->ClearAuthCode());
    Record(pOp)->SetAuthCode(nullptr, 0);
    const Bytes data = {'p', 'h', 'o', 'n', 'e'};
    unsigned char challenge[16];
    len = sizeof(challenge);
    ASSERT_EQ(0u, pOp->WirelessIdentifyInit(TOKEN_ALG_SM2, peer, (unsigned char *)data.data(),
                                            (unsigned int)data.size(), challenge, &len));
    ASSERT_EQ(16u, len);
    const Bytes rest = {9, 8, 7};
    // The proof is SM3 over secret, challenge, "phone" and the rest bytes, 32 bytes in all. It is
    // sent as two 16-byte parts plus the rest.
    Bytes in = secret;
    in.insert(in.end(), challenge, challenge + 16);
    in.insert(in.end(), data.begin(), data.end());
    in.insert(in.end(), rest.begin(), rest.end());
    Bytes proof = Sm3(in);
    /* First and second part are joined before the third. */
    ASSERT_EQ(0u, pOp->WirelessIdentify(TOKEN_ALG_SM2, proof.data(), 16, proof.data() + 16, 16,
                                        (unsigned char *)rest.data(), (unsigned int)rest.size()));
    EXPECT_EQ(16u, Record(pOp)->m_ulAuthCodeLen);
    EXPECT_EQ("valid for pin type 1", Field(40, "auth-code"));

    /* A wrong proof clears the authorisation. */
    len = sizeof(challenge);
    // A new challenge without data makes the old proof wrong. It is sent whole as a 32-byte first
    // part.
    ASSERT_EQ(0u, pOp->WirelessIdentifyInit(TOKEN_ALG_SM2, peer, nullptr, 0, challenge, &len));
    EXPECT_EQ(0x80006300u, pOp->WirelessIdentify(TOKEN_ALG_SM2, proof.data(), 32, nullptr, 0, nullptr, 0));
    EXPECT_EQ(0u, Record(pOp)->m_ulAuthCodeLen);
    EXPECT_EQ("none", Field(40, "auth-code"));
}

TEST_F(BrioWirelessTest, RefusesWhatCannotSucceedUpFront)
{
    AddToken(41);
    CBrioOperator *pOp = Open(41);
    ASSERT_EQ(0u, pOp->VerifyPIN(1, (char *)USER_PIN, 8));
    unsigned char out[512];
    _QV_RSA_KEY_PAIR rsa;
    // An RSA public key filled with 0x11, with a 256-byte modulus and a 4-byte exponent.
    memset(&rsa, 0x11, sizeof(rsa));
    rsa.NLen = 256;
    rsa.ELen = 4;
    /* RSA-2048 needs a 256-byte answer where the token's holds 64. */
    for (unsigned int capacity : {128u, 256u}) {
        unsigned int len = capacity;
        EXPECT_EQ(ERR_UNSUPPORTED, pOp->WirelessAuth(TOKEN_ALG_RSA2048, &rsa, out, &len));
        EXPECT_EQ(0u, len);
    }
    unsigned int len = 32;
    // Too small a buffer reports the 64 bytes needed in len.
    EXPECT_EQ(ERR_BUFFER_TOO_SMALL, pOp->WirelessAuth(TOKEN_ALG_SM2, peer, out, &len));
    EXPECT_EQ(64u, len);
    len = sizeof(out);
    // An unknown algorithm is refused, and len is set to 0.
    EXPECT_EQ(ERR_BAD_ALGORITHM, pOp->WirelessAuth(99, peer, out, &len));
    EXPECT_EQ(0u, len);

    /* A long exponent and data beyond the identification bodies: refused unsent. */
    rsa.ELen = 256;
    unsigned char data[200] = {0};
    len = 16;
    // A 256-byte exponent with 200 bytes of data, and a 300-byte exponent alone, are both refused
    // as too long.
    EXPECT_EQ(ERR_BAD_LENGTH, pOp->WirelessIdentifyInit(TOKEN_ALG_RSA2048, &rsa, data, sizeof(data), out, &len));
    rsa.ELen = 300;
    len = 16;
    EXPECT_EQ(ERR_BAD_LENGTH, pOp->WirelessIdentifyInit(TOKEN_ALG_RSA2048, &rsa, data, 0, out, &len));
    // First and second parts of 200 and 61 bytes, or 200 and 60 plus 61 rest bytes, are refused
    // before sending.
    EXPECT_EQ(ERR_BAD_LENGTH, pOp->WirelessIdentify(TOKEN_ALG_SM2, data, 200, data, 61, nullptr, 0));
    EXPECT_EQ(ERR_BAD_LENGTH, pOp->WirelessIdentify(TOKEN_ALG_SM2, data, 200, data, 60, out, 61));
    /* The authorisation survived all of these. */
    EXPECT_EQ("valid for pin type 1", Field(41, "auth-code"));
}
