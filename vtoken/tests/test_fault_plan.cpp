// The plan of faults by exchange number (`fault S plan`) through the
// stand-in: each kind of fault at the exchange it names, from whichever
// connection or process sends it, what the token then holds, what the host
// read, and the trail that tells a test what happened.
#include "vtoken/link/VtLink.h"
#include "vtoken/tests/VtTestHost.h"
#include "vtoken/token/VtTokenData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <iterator>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

using namespace vtoken;
using namespace vtoken::test;

namespace {

const std::string kSerial = "VTPLAN";
constexpr uint8_t kBus = 1;
constexpr uint8_t kAddress = 5;
constexpr uint16_t kFile = 0xA001;

const VtBytes kGetSerial = ApduFrame(0xB0, 0x04, 0x02, 0x00, {});

// A file command of application 0: file id, then vRest.
VtBytes FileFrame(uint8_t byIns, uint8_t byP1, uint16_t wFile, const VtBytes& vRest = {}, uint16_t wLe = 0)
{
    VtBytes v = {0, 0};
    VtPutBE16(v, wFile);
    VtAppend(v, vRest);
    return ApduFrame(0xB0, byIns, byP1, 0, v, wLe);
}

VtBytes CreateFrame(uint16_t wFile, uint16_t wSize)
{
    VtBytes v;
    VtPutBE16(v, wSize);
    return FileFrame(0x30, 0, wFile, v);
}

uint16_t StatusWord(const VtBytes& vAnswer)
{
    return vAnswer.size() >= 2 ? static_cast<uint16_t>(VtGetBE16(vAnswer.data())) : 0;
}

int LIBUSB_CALL CountLeft(libusb_context*, libusb_device*, libusb_hotplug_event, void* user)
{
    ++*static_cast<std::atomic<int>*>(user);
    return 0;
}

// Sends one frame from a process of its own (its own libusb context and
// connection); the child's wait status.
int SendFromChild(const VtBytes& vFrame)
{
    pid_t pid = fork();
    if (pid == 0) {
        libusb_context* ctx = nullptr;
        int rc = libusb_init(&ctx);
        if (rc == 0) {
            CUsbLink link(ctx, kBus, kAddress);
            VtBytes vAnswer;
            rc = link.IsOpen() ? link.Exchange(vFrame, vAnswer) : -1;
        }
        _exit(rc == 0 ? 0 : 1);
    }
    int iStatus = -1;
    while (pid > 0 && waitpid(pid, &iStatus, 0) < 0 && errno == EINTR) {
    }
    return iStatus;
}

class FaultPlanTest : public ::testing::Test, public CTokenFixture {
protected:
    void SetUp() override
    {
        TokenOptions o;
        o.serial = kSerial;
        o.bus = kBus;
        o.address = kAddress;
        m_daemon.CreateToken(o);
        Open();
    }
    void Open()
    {
        m_pLink = std::make_unique<CUsbLink>(m_pCtx, kBus, kAddress);
        ASSERT_TRUE(m_pLink->IsOpen());
    }
    // Status word of one exchange on the test's own connection; 0 when the
    // exchange failed.
    uint16_t Send(const VtBytes& vFrame)
    {
        VtBytes vAnswer;
        return m_pLink->Exchange(vFrame, vAnswer) == 0 ? StatusWord(vAnswer) : 0;
    }
    std::unique_ptr<CUsbLink> m_pLink;
};

// One kind of fault at exchange 2 of its plan, on the creation of a file.
struct KindCase {
    const char* szKind;
    bool bChild;          // the creation comes from a process of its own
    int iUsb;             // the parent's exchange: result of CUsbLink::Exchange
    VtBytes vAnswer;      // ... and what it read
    int iAnswerStatus;    // ... and the answer's status wrapper status (-1: none came)
    bool bCarriedOut;     // the file exists afterwards
    bool bUnplugged;
    bool bKilled;
    uint16_t wTrailSW;
};

void PrintTo(const KindCase& c, std::ostream* os)
{
    *os << c.szKind;
}

class PlannedFault : public FaultPlanTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(PlannedFault, StrikesTheExchangeItNamesAndTheTrailSaysWhatHappened)
{
    const KindCase& c = GetParam();
    std::atomic<int> iLeft {0};
    libusb_hotplug_callback_handle hCallback = 0;
    ASSERT_EQ(0, libusb_hotplug_register_callback(m_pCtx, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0, 0x287F, 0xF00D,
                                                  LIBUSB_HOTPLUG_MATCH_ANY, CountLeft, &iLeft, &hCallback));
    ASSERT_EQ(0x9000, Send(kGetSerial)) << "before the plan: not counted";
    m_daemon.ArmPlan(kSerial, std::string("2:") + c.szKind);
    EXPECT_EQ("2:" + std::string(c.szKind), m_daemon.StateField(kSerial, "plan"));

    // Exchange 1 from another connection, exchange 2 the creation.
    {
        CUsbLink other(m_pCtx, kBus, kAddress);
        VtBytes vAnswer;
        ASSERT_EQ(0, other.Exchange(kGetSerial, vAnswer));
        EXPECT_EQ(0x9000, StatusWord(vAnswer));
    }
    if (c.bChild) {
        int iStatus = SendFromChild(CreateFrame(kFile, 16));
        EXPECT_TRUE(WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == SIGKILL) << "wait status " << iStatus;
    } else {
        VtBytes vAnswer;
        int iAnswerStatus = -1;
        EXPECT_EQ(c.iUsb, m_pLink->Exchange(CreateFrame(kFile, 16), vAnswer, &iAnswerStatus));
        EXPECT_EQ(c.vAnswer, vAnswer);
        EXPECT_EQ(c.iAnswerStatus, iAnswerStatus);
    }

    EXPECT_EQ(c.bUnplugged ? "no" : "yes", m_daemon.StateField(kSerial, "plugged"));
    if (c.bUnplugged) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (iLeft == 0 && std::chrono::steady_clock::now() < deadline) {
            timeval tv {0, 100000};
            libusb_handle_events_timeout_completed(m_pCtx, &tv, nullptr);
        }
        EXPECT_EQ(1, iLeft) << "the hot-plug left event";
        EXPECT_EQ(0, Send(kGetSerial)) << "the open handle is dead";
        m_daemon.Plug(kSerial);
        Open();
    }
    libusb_hotplug_deregister_callback(m_pCtx, hCallback);

    // Exchange 3: the token serves the next connection, and holds the file
    // exactly when it carried the creation out.
    EXPECT_EQ(c.bCarriedOut ? 0x9000 : kSwFileNotFound, Send(FileFrame(0x36, 0, kFile)));
    EXPECT_EQ(c.bCarriedOut ? "2" : "1", m_daemon.StateField(kSerial, "files")) << "with the record file";

    std::vector<PlanTrailEntry> trail = m_daemon.PlanTrail(kSerial);
    ASSERT_EQ(3u, trail.size()) << m_daemon.StateField(kSerial, "plan-trail");
    EXPECT_EQ("3", m_daemon.StateField(kSerial, "plan-exchanges"));
    const PlanTrailEntry& e = trail[1];
    EXPECT_EQ(1u, trail[0].n);
    EXPECT_EQ("ok", trail[0].fault);
    EXPECT_TRUE(trail[0].carriedOut);
    EXPECT_EQ(0x04u, trail[0].ins);
    EXPECT_EQ(2u, e.n);
    EXPECT_EQ(0xB0u, e.cla);
    EXPECT_EQ(0x30u, e.ins);
    EXPECT_EQ(kFile, e.fileId);
    EXPECT_EQ(16u, e.first);
    EXPECT_EQ(c.bCarriedOut, e.carriedOut);
    EXPECT_EQ(c.szKind, e.fault);
    EXPECT_EQ(c.wTrailSW, e.sw);
    EXPECT_EQ(3u, trail[2].n);
    EXPECT_EQ("ok", trail[2].fault);
    EXPECT_EQ(0x36u, trail[2].ins);
}

const int kNoDevice = LIBUSB_ERROR_NO_DEVICE;

INSTANTIATE_TEST_SUITE_P(
    Kinds, PlannedFault,
    ::testing::Values(
        // The host reads no answer bytes and status 1; the file was made.
        KindCase {"lost", false, -100, {}, 1, true, false, false, 0x9000},
        // The token's own refusal, 4 bytes, and no file.
        KindCase {"refused", false, 0, {0x6F, 0x00, 0x00, 0x00}, 0, false, false, false, 0x6F00},
        KindCase {"unplug-before", false, kNoDevice, {}, -1, false, true, false, 0},
        KindCase {"unplug-after", false, kNoDevice, {}, -1, true, true, false, 0x9000},
        KindCase {"kill-before", true, 0, {}, -1, false, false, true, 0},
        KindCase {"kill-after", true, 0, {}, -1, true, false, true, 0x9000}),
    [](const ::testing::TestParamInfo<KindCase>& info) {
        std::string s = info.param.szKind;
        for (char& ch : s) {
            ch = ch == '-' ? '_' : ch;
        }
        return s;
    });

// Under secure messaging a refused command answers the same 4 bytes with no
// secure block: the host reads the status word alone, both sides keep the
// session identifier, and the command is not carried out (a wrong PIN costs
// no try).
TEST_F(FaultPlanTest, RefusedSecureCommandKeepsTheSessionAndCostsNothing)
{
    CHost host(*m_pLink, 0x13);
    ASSERT_EQ("", host.EstablishSession());
    const unsigned uTries = m_daemon.UserRetriesLeft(kSerial);
    m_daemon.ArmPlan(kSerial, "2:refused");
    CApduReply r = host.VerifyPin(kVtPinUser, "00000000");  // request, then the answer
    EXPECT_EQ(0x6F00, r.wSW);
    EXPECT_EQ(4u, r.nRaw);
    EXPECT_EQ(uTries, m_daemon.UserRetriesLeft(kSerial));
    EXPECT_EQ(0x9000, host.PinStatus(kVtPinUser).wSW) << "the session goes on";
    // Unplanned, the same wrong PIN costs a try.
    EXPECT_EQ(0x63C0 | (uTries - 1), host.VerifyPin(kVtPinUser, "00000000").wSW);
    EXPECT_EQ(uTries - 1, m_daemon.UserRetriesLeft(kSerial));

    std::vector<PlanTrailEntry> trail = m_daemon.PlanTrail(kSerial);
    ASSERT_EQ(5u, trail.size());
    EXPECT_EQ(0xB4u, trail[1].cla);
    EXPECT_EQ(0x18u, trail[1].ins);
    EXPECT_FALSE(trail[1].carriedOut);
    EXPECT_EQ("refused", trail[1].fault);
    EXPECT_EQ(0x6F00u, trail[1].sw);
    EXPECT_TRUE(trail[3].carriedOut);
    EXPECT_EQ(0x63C0u | (uTries - 1), trail[4].sw);
}

// The trail names each file command with its file id and numbers; a plan
// of several faults strikes each at its own exchange and no other.
TEST_F(FaultPlanTest, TrailNamesEachFileCommandAndEveryFaultOfThePlan)
{
    m_daemon.ArmPlan(kSerial, "4:refused,2:lost");
    EXPECT_EQ("2:lost,4:refused", m_daemon.StateField(kSerial, "plan"));
    VtBytes vWrite = {0x00, 0x04, 0x00, 0x03, 'a', 'b', 'c'};  // offset 4, length 3
    struct Step {
        VtBytes vFrame;
        unsigned uIns, uFile, uFirst, uSecond;
        const char* szFault;
        bool bCarriedOut;
    };
    const Step steps[] = {
        {CreateFrame(0xA002, 300), 0x30, 0xA002, 300, 0, "ok", true},
        {FileFrame(0x3A, 0xA0, 0xA002, vWrite), 0x3A, 0xA002, 4, 3, "lost", true},
        {FileFrame(0x38, 0, 0xA002, {0x00, 0x02}, 5), 0x38, 0xA002, 2, 5, "ok", true},
        {FileFrame(0x32, 0, 0xA002), 0x32, 0xA002, 0, 0, "refused", false},
        {FileFrame(0x36, 0, 0xA002), 0x36, 0xA002, 0, 0, "ok", true},
        {kGetSerial, 0x04, 0, 0, 0, "ok", true},
    };
    for (const Step& s : steps) {
        Send(s.vFrame);
    }
    std::vector<PlanTrailEntry> trail = m_daemon.PlanTrail(kSerial);
    ASSERT_EQ(std::size(steps), trail.size());
    for (size_t i = 0; i < trail.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(i + 1, trail[i].n);
        EXPECT_EQ(steps[i].uIns, trail[i].ins);
        EXPECT_EQ(steps[i].uFile, trail[i].fileId);
        EXPECT_EQ(steps[i].uFirst, trail[i].first);
        EXPECT_EQ(steps[i].uSecond, trail[i].second);
        EXPECT_EQ(steps[i].szFault, trail[i].fault);
        EXPECT_EQ(steps[i].bCarriedOut, trail[i].carriedOut);
        EXPECT_EQ(steps[i].bCarriedOut ? 0x9000u : 0x6F00u, trail[i].sw);
    }
    // The lost write was stored; the refused deletion left the file.
    VtBytes vAnswer;
    ASSERT_EQ(0, m_pLink->Exchange(FileFrame(0x38, 0, 0xA002, {0x00, 0x03}, 5), vAnswer));
    EXPECT_EQ(VtBytes({0x90, 0x00, 0x00, 0x05, 0xFF, 'a', 'b', 'c', 0xFF}), vAnswer);
}

// Counting starts with the exchange after arming; a new plan starts again
// with an empty trail; `fault S none` ends faults and counting and leaves
// the trail readable; a daemon restart loses the plan.
TEST_F(FaultPlanTest, ArmingClearingAndRestartSetWhereCountingStands)
{
    Send(kGetSerial);
    m_daemon.ArmPlan(kSerial, "1:refused");
    m_daemon.ArmPlan(kSerial, "2:refused");
    EXPECT_TRUE(m_daemon.PlanTrail(kSerial).empty());
    EXPECT_EQ(0x9000, Send(kGetSerial));
    EXPECT_EQ(0x6F00, Send(kGetSerial));
    m_daemon.ArmPlan(kSerial, "1:refused,3:refused");
    EXPECT_EQ("0", m_daemon.StateField(kSerial, "plan-exchanges"));
    EXPECT_EQ(0x6F00, Send(kGetSerial));
    m_daemon.InjectFault(kSerial, "none");
    EXPECT_EQ("none", m_daemon.StateField(kSerial, "plan"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(0x9000, Send(kGetSerial)) << i;
    }
    EXPECT_EQ("1", m_daemon.StateField(kSerial, "plan-exchanges"));
    ASSERT_EQ(1u, m_daemon.PlanTrail(kSerial).size());
    EXPECT_EQ("refused", m_daemon.PlanTrail(kSerial)[0].fault);

    m_daemon.ArmPlan(kSerial, "5:refused");
    m_daemon.Restart();
    EXPECT_EQ("none", m_daemon.StateField(kSerial, "plan"));
    EXPECT_EQ("0", m_daemon.StateField(kSerial, "plan-exchanges"));
}

// A plan that is no plan is refused with the reason (exit status 1), a
// missing one is a usage error (2), and either leaves the plan in force.
TEST_F(FaultPlanTest, MalformedPlansAreRefusedAndChangeNothing)
{
    m_daemon.ArmPlan(kSerial, "7:lost");
    std::string strSeventeen;
    for (int i = 1; i <= 17; ++i) {
        strSeventeen += (i > 1 ? "," : "") + std::to_string(i) + ":lost";
    }
    struct Row {
        std::vector<std::string> args;
        int iCode;
        std::string strSays;
    };
    const std::string kNotAnEntry = "is not N:KIND (N 1 to 9999999, KIND lost, refused, unplug-before";
    const Row rows[] = {
        {{"fault", kSerial, "plan", ""}, 1, "fault: the plan names no exchange"},
        {{"fault", kSerial, "plan", "0:lost"}, 1, "\"0:lost\" " + kNotAnEntry},
        {{"fault", kSerial, "plan", "10000000:lost"}, 1, "\"10000000:lost\" " + kNotAnEntry},
        {{"fault", kSerial, "plan", "-1:lost"}, 1, kNotAnEntry},
        {{"fault", kSerial, "plan", "1:stall"}, 1, "\"1:stall\" " + kNotAnEntry},
        {{"fault", kSerial, "plan", "1"}, 1, kNotAnEntry},
        {{"fault", kSerial, "plan", "1:lost,"}, 1, "\"\" " + kNotAnEntry},
        {{"fault", kSerial, "plan", "1:lost 2:lost"}, 1, kNotAnEntry},
        {{"fault", kSerial, "plan", "3:lost,3:refused"}, 1, "fault: the plan names exchange 3 twice"},
        {{"fault", kSerial, "plan", strSeventeen}, 1, "fault: a plan has at most 16 entries"},
        {{"fault", kSerial, "plan"}, 2, "fault: wrong number of arguments\ncommands:"},
        {{"fault", kSerial, "lost", "1"}, 2, "fault: wrong number of arguments"},
        {{"fault", "NOSUCH", "plan", "1:lost"}, 1, "no token NOSUCH"},
    };
    for (const Row& row : rows) {
        std::string strText;
        EXPECT_EQ(row.iCode, VtControl(m_daemon.SocketPath(), row.args, strText)) << row.args.back();
        EXPECT_NE(std::string::npos, strText.find(row.strSays)) << row.args.back() << "\n" << strText;
    }
    EXPECT_EQ("7:lost", m_daemon.StateField(kSerial, "plan"));
    std::string strMax = strSeventeen.substr(0, strSeventeen.rfind(','));
    m_daemon.ArmPlan(kSerial, strMax);
    EXPECT_EQ(strMax, m_daemon.StateField(kSerial, "plan"));
}

}  // namespace
