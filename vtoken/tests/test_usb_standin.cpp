// The daemon and the libusb stand-in through libusb's own interface:
// enumeration, descriptors, the bulk-only exchange, injected faults,
// hot-plug events, a daemon restart and two processes on one token.
#include "vtoken/link/VtLink.h"
#include "vtoken/tests/VtTestHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vtoken;
using namespace vtoken::test;

namespace {

// GetTokenSN, a plain frame with no body.
const VtBytes kGetSerial = {0xB0, 0x04, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};

// Builds TokenOptions with only the serial and the bus address set; every other field keeps
// whatever TokenOptions starts with, and callers that need an unplugged token clear plugged on the
// result themselves.
TokenOptions Token(const std::string& strSerial, unsigned uAddress)
{
    TokenOptions o;
    o.serial = strSerial;
    o.address = uAddress;
    return o;
}

// Holds the helpers the USB tests share; m_pCtx and m_daemon come from CTokenFixture, so every
// test here reaches the fixture's daemon through the fixture's libusb context.
class UsbTest : public ::testing::Test, public CTokenFixture {
protected:
    // Returns one (bus, address) pair per listed device, in the order libusb_get_device_list gives
    // them. Along the way it expects every device to carry vendor 0x287F and product 0xF00D. If
    // the list call returns a negative count, the loop never runs and the result is empty.
    std::vector<std::pair<int, int>> List()
    {
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(m_pCtx, &list);
        std::vector<std::pair<int, int>> v;
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d;
            EXPECT_EQ(0, libusb_get_device_descriptor(list[i], &d));
            EXPECT_EQ(0x287F, d.idVendor);
            EXPECT_EQ(0xF00D, d.idProduct);
            v.emplace_back(libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]));
        }
        // The 1 unreferences every device in the list, so no device reference outlives this call.
        libusb_free_device_list(list, 1);
        return v;
    }

    // Runs one full Exchange of kGetSerial. When the call returns 0 and the answer has at least
    // four bytes starting 0x90 0x00, it returns everything after those first four bytes. For
    // example, token VTSERIAL42 answers 14 bytes and yields its 10 characters. Any other outcome
    // becomes "<failed rc>", so an EXPECT_EQ against a serial prints the return code.
    std::string Serial(CUsbLink& link)
    {
        VtBytes vAnswer;
        int rc = link.Exchange(kGetSerial, vAnswer);
        // The size test comes first, so bytes 0 and 1 are read only when they exist.
        if (rc != 0 || vAnswer.size() < 4 || vAnswer[0] != 0x90 || vAnswer[1] != 0x00) {
            return "<failed " + std::to_string(rc) + ">";
        }
        return std::string(vAnswer.begin() + 4, vAnswer.end());
    }
};

// The parameter is how many plugged tokens the case creates: 0, 1 or 2.
class Enumeration : public UsbTest, public ::testing::WithParamInterface<int> {};

TEST_P(Enumeration, ListsEveryPluggedTokenWithItsBusAndAddress)
{
    // Token i gets address 5 + i on bus 1. The expected pairs are built in creation order, so the
    // comparison also requires List to report tokens in that order.
    std::vector<std::pair<int, int>> vExpected;
    for (int i = 0; i < GetParam(); ++i) {
        m_daemon.CreateToken(Token("VT" + std::to_string(i), 5 + static_cast<unsigned>(i)));
        vExpected.emplace_back(1, 5 + i);
    }
    // An unplugged token at address 20 is added after the plugged ones and must not appear in the
    // list.
    m_daemon.CreateToken([] {
        TokenOptions o = Token("UNPLUGGED", 20);
        o.plugged = false;
        return o;
    }());
    EXPECT_EQ(vExpected, List());
}

INSTANTIATE_TEST_SUITE_P(Tokens, Enumeration, ::testing::Values(0, 1, 2));

TEST_F(UsbTest, NoDaemonMeansNoDeviceNotAnError)
{
    m_daemon.CreateToken(Token("VT1", 5));
    // Saves the fixture's socket path so it can be put back; this needs BRIO_VTOKEN_SOCKET to be
    // set when the test starts.
    std::string strSaved = getenv("BRIO_VTOKEN_SOCKET");
    setenv("BRIO_VTOKEN_SOCKET", "/nonexistent/socket", 1);
    libusb_device** list = nullptr;
    // With nothing listening, the count is 0 rather than a libusb error code. The list is still
    // allocated with its null terminator, which the next two checks rely on.
    EXPECT_EQ(0, libusb_get_device_list(m_pCtx, &list));
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(nullptr, list[0]);
    libusb_free_device_list(list, 1);
    // The socket is looked up at each contact, not kept from libusb_init.
    setenv("BRIO_VTOKEN_SOCKET", strSaved.c_str(), 1);
    // The restored path is picked up without a new libusb_init, and the token made at the start is
    // listed again.
    EXPECT_EQ(1u, List().size());
}

TEST_F(UsbTest, PresentsOneMassStorageInterfaceWithBulkAndInterruptEndpoints)
{
    m_daemon.CreateToken(Token("VT1", 5));
    CUsbLink link(m_pCtx, 1, 5);
    ASSERT_TRUE(link.IsOpen());
    libusb_config_descriptor* cfg = nullptr;
    ASSERT_EQ(0, libusb_get_active_config_descriptor(libusb_get_device(link.Handle()), &cfg));
    // Exactly one interface: interface 0, of the mass-storage class.
    ASSERT_EQ(1, cfg->bNumInterfaces);
    const libusb_interface_descriptor& alt = cfg->interface[0].altsetting[0];
    EXPECT_EQ(0, alt.bInterfaceNumber);
    EXPECT_EQ(LIBUSB_CLASS_MASS_STORAGE, alt.bInterfaceClass);
    // Three endpoints: bulk IN at 0x81, bulk OUT at 0x02, then an interrupt endpoint whose address
    // is not checked. The mask & 3 keeps the transfer-type bits of bmAttributes.
    ASSERT_EQ(3, alt.bNumEndpoints);
    EXPECT_EQ(0x81, alt.endpoint[0].bEndpointAddress);
    EXPECT_EQ(LIBUSB_TRANSFER_TYPE_BULK, alt.endpoint[0].bmAttributes & 3);
    EXPECT_EQ(0x02, alt.endpoint[1].bEndpointAddress);
    EXPECT_EQ(LIBUSB_TRANSFER_TYPE_BULK, alt.endpoint[1].bmAttributes & 3);
    EXPECT_EQ(LIBUSB_TRANSFER_TYPE_INTERRUPT, alt.endpoint[2].bmAttributes & 3);
    libusb_free_config_descriptor(cfg);

    // The kernel's driver is bound until detached; claims may repeat.
    EXPECT_EQ(1, libusb_kernel_driver_active(link.Handle(), 0));
    EXPECT_EQ(0, libusb_detach_kernel_driver(link.Handle(), 0));
    EXPECT_EQ(0, libusb_kernel_driver_active(link.Handle(), 0));
    EXPECT_EQ(0, libusb_claim_interface(link.Handle(), 0));
    // A second claim of an interface already claimed also returns 0.
    EXPECT_EQ(0, libusb_claim_interface(link.Handle(), 0));
    EXPECT_EQ(0, libusb_release_interface(link.Handle(), 0));
    // The device has only interface 0, so interface 1 is not found.
    EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, libusb_claim_interface(link.Handle(), 1));
    // Reattaching makes the kernel driver report active again, undoing the detach above.
    EXPECT_EQ(0, libusb_attach_kernel_driver(link.Handle(), 0));
    EXPECT_EQ(1, libusb_kernel_driver_active(link.Handle(), 0));
}

TEST_F(UsbTest, ExchangeCarriesFrameAndAnswerInBulkOnlyWrappers)
{
    m_daemon.CreateToken(Token("VTSERIAL42", 5));
    CUsbLink link(m_pCtx, 1, 5);
    ASSERT_TRUE(link.IsOpen());
    // A whole exchange through Exchange first, then the same exchange by hand with the low-level
    // calls.
    EXPECT_EQ("VTSERIAL42", Serial(link));

    // The frame may come in pieces; the write's status wrapper is the only
    // answer to the write, and carries its tag.
    ASSERT_EQ(0, link.Out(Cbw(0xCAFEF00D, 8, 0, 0xF0, 8)));
    // The 8-byte kGetSerial frame goes out in two writes of 3 and 5 bytes after the wrapper, with
    // nothing read in between.
    ASSERT_EQ(0, link.Out(VtBytes(kGetSerial.begin(), kGetSerial.begin() + 3)));
    ASSERT_EQ(0, link.Out(VtBytes(kGetSerial.begin() + 3, kGetSerial.end())));
    VtBytes vCsw;
    ASSERT_EQ(0, link.In(vCsw));
    // A status wrapper is 13 bytes: bytes 4 to 7 hold the tag, little-endian, and byte 12 the
    // status, 0 here.
    ASSERT_EQ(13u, vCsw.size());
    EXPECT_EQ(0xCAFEF00Du, VtGetLE32(&vCsw[4]));
    EXPECT_EQ(0, vCsw[12]);
    // A second wrapper with the same tag asks for the reply. ReadReply returns the data and then
    // its status wrapper, whose tag must match again.
    ASSERT_EQ(0, link.Out(Cbw(0xCAFEF00D, 1024, 0x80, 0xF1, 0)));
    VtBytes vData;
    ASSERT_EQ(0, link.ReadReply(vData, vCsw));
    EXPECT_EQ(0xCAFEF00Du, VtGetLE32(&vCsw[4]));
    // The four answer bytes that Serial skips, plus the 10 characters of VTSERIAL42.
    EXPECT_EQ(4u + 10u, vData.size());
}

// A case name for the test title and the raw command wrapper sent in place of a valid one.
struct BadBlockCase {
    const char* szName;
    VtBytes vCbw;
};

class RefusedCommandBlock : public UsbTest, public ::testing::WithParamInterface<BadBlockCase> {};

// Each refused wrapper is answered with a 13-byte status wrapper carrying status 1 and the
// wrapper's own tag 0x77. Serial afterwards shows the link still carries a normal exchange.
TEST_P(RefusedCommandBlock, AnswersStatusOneAndTheNextExchangeWorks)
{
    m_daemon.CreateToken(Token("VT1", 5));
    CUsbLink link(m_pCtx, 1, 5);
    ASSERT_EQ(0, link.Out(GetParam().vCbw));
    VtBytes vCsw;
    ASSERT_EQ(0, link.In(vCsw));
    ASSERT_EQ(13u, vCsw.size());
    EXPECT_EQ(1, vCsw[12]);
    EXPECT_EQ(0x77u, VtGetLE32(&vCsw[4]));
    EXPECT_EQ("VT1", Serial(link));
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, RefusedCommandBlock,
    ::testing::Values(BadBlockCase {"ReadWithoutWrite", Cbw(0x77, 1024, 0x80, 0xF1, 0)},
                      BadBlockCase {"EmptyWrite", Cbw(0x77, 0, 0, 0xF0, 0)},
                      BadBlockCase {"UnknownBlock", Cbw(0x77, 0, 0, 0x12, 0)}),
    [](const auto& info) { return std::string(info.param.szName); });

TEST_F(UsbTest, WrongWrapperHaltsBulkInUntilCleared)
{
    m_daemon.CreateToken(Token("VT1", 5));
    CUsbLink link(m_pCtx, 1, 5);
    // 31 bytes is a command wrapper's length, but filled with 0x55 it is not a valid one. The next
    // IN read fails with LIBUSB_ERROR_PIPE.
    ASSERT_EQ(0, link.Out(VtBytes(31, 0x55)));
    VtBytes v;
    EXPECT_EQ(LIBUSB_ERROR_PIPE, link.In(v));
    EXPECT_EQ(0, libusb_clear_halt(link.Handle(), kEpIn));
    // After libusb_clear_halt on kEpIn, nothing is left pending, so the read waits out its timeout
    // instead of returning stale data.
    EXPECT_EQ(LIBUSB_ERROR_TIMEOUT, link.In(v));  // nothing to read
    EXPECT_EQ("VT1", Serial(link));
}

// Each injected fault, what the host sees in the exchange that carries it,
// and the exchange after it works.
struct FaultCase {
    // The fault text given to InjectFault, such as "short:3".
    const char* szFault;
    int iExpected;          // result of CUsbLink::Exchange
    // Checked only when iExpected is 0.
    size_t nAnswer;         // answer bytes seen when the exchange completes
};

class InjectedFault : public UsbTest, public ::testing::WithParamInterface<FaultCase> {};

// The fault is armed after the link opens and is used up by exactly one Exchange. The Serial that
// follows must succeed, and the daemon must report no pending fault.
TEST_P(InjectedFault, ShowsInTheNextExchangeOnly)
{
    m_daemon.CreateToken(Token("VTFAULT", 5));
    CUsbLink link(m_pCtx, 1, 5);
    m_daemon.InjectFault("VTFAULT", GetParam().szFault);
    VtBytes vAnswer;
    EXPECT_EQ(GetParam().iExpected, link.Exchange(kGetSerial, vAnswer));
    if (GetParam().iExpected == 0) {
        EXPECT_EQ(GetParam().nAnswer, vAnswer.size());
    }
    EXPECT_EQ("VTFAULT", Serial(link));
    // The field name is kept in both strings so a failure message shows which field differed.
    EXPECT_EQ("pending-fault: none", "pending-fault: " + m_daemon.StateField("VTFAULT", "pending-fault"));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InjectedFault,
    ::testing::Values(FaultCase {"stall", LIBUSB_ERROR_PIPE, 0},      // CUsbLink does not clear halts
                      FaultCase {"bad-tag", -100, 0},
                      FaultCase {"csw-status", -100, 0},
                      FaultCase {"short:0", 0, 0},
                      FaultCase {"short:3", 0, 3},
                      FaultCase {"long", -100, 0},
                      FaultCase {"garbage", 0, 11},
                      FaultCase {"no-csw", LIBUSB_ERROR_TIMEOUT, 0}),
    [](const auto& info) {
        // gtest test names take only letters, digits and underscores, so every other character
        // becomes '_'; for example "short:3" becomes "short_3".
        std::string s = info.param.szFault;
        for (char& c : s) {
            c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return s;
    });

// A write left unfinished by a handle whose process ended must not swallow
// the next command: whether the daemon has seen the dead handle close before
// the next command comes (closed) or not yet (still open).
class UnfinishedWrite : public UsbTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UnfinishedWrite, DoesNotSwallowAnotherHandlesCommand)
{
    // true: the dying handle is closed before the next handle opens. false: it stays open through
    // the next handle's first exchange.
    const bool bClosedFirst = GetParam();
    m_daemon.CreateToken(Token("VT1", 5));
    auto dying = std::make_unique<CUsbLink>(m_pCtx, 1, 5);
    // The wrapper plus only 3 of the frame's 8 bytes leave this handle's write unfinished.
    ASSERT_EQ(0, dying->Out(Cbw(1, 8, 0, 0xF0, 8)));
    ASSERT_EQ(0, dying->Out(VtBytes(kGetSerial.begin(), kGetSerial.begin() + 3)));
    if (bClosedFirst) {
        dying.reset();
    }
    CUsbLink next(m_pCtx, 1, 5);
    EXPECT_EQ("VT1", Serial(next));
    // In the still-open case this is the close, and the exchange after it must still work. In the
    // closed case the pointer is already empty.
    dying.reset();
    EXPECT_EQ("VT1", Serial(next));
}

INSTANTIATE_TEST_SUITE_P(Writer, UnfinishedWrite, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "closed" : "still_open"; });

// Clients that send requests and do not read the replies hold up no one:
// a fresh exchange goes through while they wait, those that read late get
// every reply, and one that never reads is dropped once its replies pile up.
TEST_F(UsbTest, ClientsThatDoNotReadTheirRepliesStallNobody)
{
    m_daemon.CreateToken(Token("VT1", 5));
    // Builds n copies of one 5-byte message, so pings(n) is 5n bytes; the send loop below checks
    // exactly that many went out.
    auto pings = [](size_t n) {
        VtBytes vMsg = {1, 0, 0, 0, static_cast<uint8_t>(VtOp::Ping)};
        VtBytes v;
        for (size_t i = 0; i < n; ++i) {
            VtAppend(v, vMsg);
        }
        return v;
    };
    // Sends until the buffer is done or send fails, and returns how many bytes went out.
    // MSG_NOSIGNAL makes a connection the daemon has dropped return an error instead of raising
    // SIGPIPE in the test process.
    auto sendAll = [](int fd, const VtBytes& v) {
        size_t off = 0;
        while (off < v.size()) {
            ssize_t w = send(fd, v.data() + off, v.size() - off, MSG_NOSIGNAL);
            if (w <= 0) {
                return off;
            }
            off += static_cast<size_t>(w);
        }
        return off;
    };
    const size_t kLate = 20000;      // ~160 KB of replies each: more than a socket holds
    const size_t kNever = 300000;    // ~2.4 MB of replies: more than the daemon keeps
    std::vector<int> vLate;
    // Four clients each send all their pings before reading a single reply.
    for (int i = 0; i < 4; ++i) {
        vLate.push_back(VtConnect(m_daemon.SocketPath()));
        ASSERT_GE(vLate.back(), 0);
        ASSERT_EQ(kLate * 5, sendAll(vLate.back(), pings(kLate)));
    }
    int fdNever = VtConnect(m_daemon.SocketPath());
    ASSERT_GE(fdNever, 0);
    // The count is ignored: a short send is expected once the daemon drops this client.
    sendAll(fdNever, pings(kNever));  // ends early once the daemon drops it

    CUsbLink link(m_pCtx, 1, 5);
    // This exchange runs while five clients have unread replies queued, so it shows they hold up
    // no one.
    EXPECT_EQ("VT1", Serial(link));
    EXPECT_NE(std::string::npos, m_daemon.Control({"list"}).find("VT1 serial=VT1"));

    for (int fd : vLate) {
        size_t nReplies = 0;
        VtBytes vReply;
        // Counting stops at the first failed read or the first reply other than four zero bytes.
        // nReplies therefore reaches kLate only if every reply came back intact.
        while (nReplies < kLate && VtRecvMessage(fd, vReply) && vReply == VtBytes({0, 0, 0, 0})) {
            ++nReplies;
        }
        EXPECT_EQ(kLate, nReplies);
        close(fd);
    }
    size_t nNever = 0;
    VtBytes vReply;
    // Reads until the connection fails or ends; fewer than kNever replies shows the daemon stopped
    // serving this client.
    while (VtRecvMessage(fdNever, vReply)) {
        ++nNever;
    }
    EXPECT_LT(nNever, kNever);
    close(fdNever);
}

TEST_F(UsbTest, StallLastsForTheGivenNumberOfClears)
{
    m_daemon.CreateToken(Token("VT1", 5));
    CUsbLink link(m_pCtx, 1, 5);
    // stall:3 makes the IN read fail three times. Each failure is followed by a clear, and the
    // fourth read returns the 13-byte status wrapper.
    m_daemon.InjectFault("VT1", "stall:3");
    ASSERT_EQ(0, link.Out(Cbw(1, 8, 0, 0xF0, 8)));
    ASSERT_EQ(0, link.Out(kGetSerial));
    VtBytes v;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(LIBUSB_ERROR_PIPE, link.In(v)) << i;
        EXPECT_EQ(0, libusb_clear_halt(link.Handle(), kEpIn));
    }
    ASSERT_EQ(0, link.In(v));
    EXPECT_EQ(13u, v.size());
}

TEST_F(UsbTest, HandleOfAnUnpluggedTokenStaysDeadAfterReplug)
{
    m_daemon.CreateToken(Token("VT1", 5));
    CUsbLink link(m_pCtx, 1, 5);
    ASSERT_TRUE(link.IsOpen());
    // A handle opened before the unplug gets LIBUSB_ERROR_NO_DEVICE, and keeps getting it after
    // the same token is plugged back at the same address.
    m_daemon.Unplug("VT1");
    VtBytes v;
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, link.Out(Cbw(1, 8, 0, 0xF0, 8)));
    m_daemon.Plug("VT1");
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, link.Out(Cbw(1, 8, 0, 0xF0, 8)));
    // Only a newly opened link reaches the replugged token.
    CUsbLink again(m_pCtx, 1, 5);
    ASSERT_TRUE(again.IsOpen());
    EXPECT_EQ("VT1", Serial(again));
}

TEST_F(UsbTest, DaemonKilledAndRestartedKeepsStateAndOpenHandles)
{
    m_daemon.CreateToken(Token("VT1", 5));
    CUsbLink link(m_pCtx, 1, 5);
    // The label text "hello" is the last five bytes of the frame.
    VtBytes vSetLabel = {0xB0, 0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o'};
    VtBytes vAnswer;
    ASSERT_EQ(0, link.Exchange(vSetLabel, vAnswer));
    ASSERT_EQ(0x90, vAnswer[0]);
    // Restart replaces the daemon. The label must come back both from the saved state and through
    // the link opened before the restart.
    m_daemon.Restart();
    EXPECT_EQ("hello", m_daemon.StateField("VT1", "label"));
    // The token stayed plugged: the open handle reaches the new daemon.
    VtBytes vGetLabel = {0xB0, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    ASSERT_EQ(0, link.Exchange(vGetLabel, vAnswer));
    // Skips the four answer bytes before the label, as Serial does.
    EXPECT_EQ("hello", std::string(vAnswer.begin() + 4, vAnswer.end()));
}

TEST_F(UsbTest, TwoProcessesShareOneToken)
{
    m_daemon.CreateToken(Token("VT1", 5));
    // The processes take turns (as the middleware's locks make them) on a
    // file lock; each sets the label and reads back what the other wrote.
    std::string strLock = m_daemon.StateDir() + "/../lock";
    // Each process makes its own libusb context and link after the fork, so no libusb state is
    // shared across it.
    auto run = [&](char cMine, int iRounds) {
        libusb_context* ctx = nullptr;
        libusb_init(&ctx);
        int failures = 0;
        {
            CUsbLink link(ctx, 1, 5);
            int fd = open(strLock.c_str(), O_CREAT | O_RDWR, 0600);
            for (int i = 0; i < iRounds; ++i) {
                // The lock is held across both exchanges. Without it, the other process could set
                // its own letter between this set and the get, and the read-back would count as a
                // failure.
                flock(fd, LOCK_EX);
                VtBytes vSet = {0xB0, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, static_cast<uint8_t>(cMine)};
                VtBytes vAnswer;
                // A set counts as failed if Exchange returns non-zero or the answer's first byte
                // is not 0x90.
                failures += link.Exchange(vSet, vAnswer) != 0 || vAnswer[0] != 0x90;
                VtBytes vGet = {0xB0, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
                // The read-back must be exactly 5 bytes, with this process's letter at index 4
                // after the four leading bytes.
                failures += link.Exchange(vGet, vAnswer) != 0 || vAnswer.size() != 5 || vAnswer[4] != cMine;
                flock(fd, LOCK_UN);
            }
            close(fd);
        }
        libusb_exit(ctx);
        return failures;
    };
    // The child writes 'b' and the parent writes 'a', 50 rounds each, at the same time.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        _exit(run('b', 50) == 0 ? 0 : 1);
    }
    EXPECT_EQ(0, run('a', 50));
    int iStatus = 0;
    ASSERT_EQ(pid, waitpid(pid, &iStatus, 0));
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    std::string strLabel = m_daemon.StateField("VT1", "label");
    EXPECT_TRUE(strLabel == "a" || strLabel == "b");
    // 2 processes × 2 exchanges per round × 50 rounds = 200 exchanges counted for VT1.
    EXPECT_EQ(2u * 2u * 50u, m_daemon.Exchanges("VT1")) << "the exchanges of both processes are counted";
}

std::string ReadFile(const std::string& strPath)
{
    // Reads the whole file byte for byte; a file that cannot be opened gives an empty string.
    std::ifstream in(strPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& strPath, const std::string& strText)
{
    // Replaces the file's contents with strText.
    std::ofstream(strPath, std::ios::binary) << strText;
}

// A damaged state file, a copy under another name and a file whose id is a
// path cost only their own token: the daemon starts and serves the others,
// and init leaves the damaged file alone.
TEST_F(UsbTest, StateFilesThatDoNotLoadCostOnlyTheirOwnToken)
{
    m_daemon.CreateToken(Token("VT1", 5));
    m_daemon.CreateToken(Token("VT2", 6));
    // The daemon is stopped so the state files can be edited while nothing holds them.
    m_daemon.Stop();
    const std::string strDir = m_daemon.StateDir();
    std::string strGood = ReadFile(strDir + "/VT1.token");
    std::string strCut = ReadFile(strDir + "/VT2.token");
    // Cutting VT2's file in half keeps it from loading.
    strCut.resize(strCut.size() / 2);
    WriteFile(strDir + "/VT2.token", strCut);
    CVtTokenState s;
    std::string strError;
    ASSERT_TRUE(s.Parse(strGood, strError)) << strError;
    // A copy of VT1's state moved to address 7 and saved under another file name.
    s.ulAddress = 7;
    WriteFile(strDir + "/COPY.token", s.Serialize());
    // The same state with a path as its id, at address 8.
    s.strId = "../../x";
    s.ulAddress = 8;
    WriteFile(strDir + "/x.token", s.Serialize());

    ASSERT_NO_THROW(m_daemon.Restart());
    // After the restart only VT1 at bus 1, address 5 is listed: the copy, the path id and the cut
    // file make no devices.
    const std::vector<std::pair<int, int>> vOnlyVt1 = {{1, 5}};
    EXPECT_EQ(vOnlyVt1, List());
    std::string strList = m_daemon.Control({"list"});
    EXPECT_EQ(0u, strList.find("VT1 serial=VT1 bus=1 address=5 plugged\n")) << strList;
    // No newline after the first one, so the list holds exactly the VT1 line.
    EXPECT_EQ(std::string::npos, strList.find("\n", strList.find('\n') + 1)) << strList;
    CUsbLink link(m_pCtx, 1, 5);
    EXPECT_EQ("VT1", Serial(link));
    TokenOptions again = Token("VT2", 9);
    // VT2's name is still taken by its damaged file, so creating VT2 again at address 9 throws,
    // and the damaged file stays byte for byte as it was.
    EXPECT_THROW(m_daemon.CreateToken(again), std::runtime_error);
    EXPECT_EQ(strCut, ReadFile(strDir + "/VT2.token"));
}

// Runs a shell command; its exit status, with what it wrote to the pipe.
int RunShell(const std::string& strCommand, std::string& strOut)
{
    // Collects everything the command prints to the pipe. A command ended by a signal returns -1,
    // as does a popen that fails.
    FILE* p = popen(strCommand.c_str(), "r");
    strOut.clear();
    char buf[512];
    while (p != nullptr && fgets(buf, sizeof(buf), p) != nullptr) {
        strOut += buf;
    }
    int iStatus = p != nullptr ? pclose(p) : -1;
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

// brio-vtoken with these arguments, its standard output and error together.
int RunCli(const std::string& strArgs, std::string& strOut)
{
    // 2>&1 merges standard error into the captured text, so usage and error messages can be
    // checked.
    return RunShell(std::string(VT_DAEMON_EXE) + " " + strArgs + " 2>&1", strOut);
}

TEST_F(UsbTest, CommandLineDrivesTheDaemon)
{
    std::string strSock = " --socket " + m_daemon.SocketPath() + " ";
    std::string strOut;
    // Address 7 appears zero-padded as addr_007 in the device name printed by init.
    EXPECT_EQ(0, RunCli(strSock + "init --serial CLI1 --address 7 --alg 3", strOut)) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("device-name: Mirel&pid_f00d&bus_001&addr_007")) << strOut;
    // Address 7 now belongs to CLI1, so a second init at it exits 1.
    EXPECT_EQ(1, RunCli(strSock + "init --serial CLI2 --address 7", strOut)) << strOut;  // address taken
    EXPECT_EQ(1, RunCli(strSock + "fault CLI1 bogus", strOut)) << strOut;
    EXPECT_EQ(0, RunCli(strSock + "button CLI1 after:3", strOut)) << strOut;
    EXPECT_EQ("after:3", m_daemon.StateField("CLI1", "button"));
    // An unplugged token drops out of the libusb list but stays in the daemon's list, marked
    // unplugged.
    EXPECT_EQ(0, RunCli(strSock + "unplug CLI1", strOut)) << strOut;
    EXPECT_TRUE(List().empty());
    EXPECT_EQ(0, RunCli(strSock + "list", strOut)) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("CLI1 serial=CLI1 bus=1 address=7 unplugged")) << strOut;
    // An unreachable socket exits 2, as opposed to the 1 given for a refused value.
    EXPECT_EQ(2, RunCli("--socket /nonexistent/socket show CLI1", strOut)) << strOut;
}

// A user PIN or SO PIN that the middleware could never verify (it takes 6 to
// 16 characters) makes no token.
TEST_F(UsbTest, InitTakesOnlyPinsTheMiddlewareCanVerify)
{
    struct Row {
        size_t nLength;
        int iExit;
    };
    // Lengths 5 and 17 lie just outside the accepted 6 to 16 and must exit 1; 6 and 16 are the
    // edges and must exit 0.
    const Row rows[] = {{5, 1}, {6, 0}, {16, 0}, {17, 1}};
    std::string strSock = " --socket " + m_daemon.SocketPath() + " ";
    // Each of the 8 rows gets its own serial and address (40 to 47), so accepted rows never
    // collide.
    unsigned uAddress = 40;
    for (const char* szOption : {"--user-pin", "--so-pin"}) {
        for (const Row& row : rows) {
            std::string strSerial = "PIN" + std::to_string(uAddress);
            std::string strArgs = strSock + "init --serial " + strSerial + " --address " + std::to_string(uAddress++) +
                                  " " + szOption + " " + std::string(row.nLength, '7');
            std::string strOut;
            SCOPED_TRACE(strArgs);
            EXPECT_EQ(row.iExit, RunCli(strArgs, strOut)) << strOut;
            if (row.iExit != 0) {
                EXPECT_NE(std::string::npos, strOut.find(std::string(szOption) + " takes 6 to 16 characters")) << strOut;
                // A refused init leaves no token behind, so show exits 1.
                EXPECT_EQ(1, RunCli(strSock + "show " + strSerial, strOut)) << strOut;
            }
        }
    }
}

// Help needs no daemon; a command line the daemon does not understand (an
// unknown option, one without its value, a missing required one) exits 2
// naming what is wrong, with the usage after it, as a missing daemon exits
// 2; a value it refuses exits 1.
TEST_F(UsbTest, CommandLineExitStatus)
{
    m_daemon.CreateToken(Token("CLI1", 7));
    const std::string strSock = "--socket " + m_daemon.SocketPath() + " ";
    const std::string strNone = "--socket /nonexistent/socket ";
    // Appended to the messages of rows that must print the command list after their error.
    const std::string strCommands = "\ncommands:\n  init --serial S";
    const std::string strServe = "\nusage: brio-vtoken serve";
    struct Row {
        std::string strArgs;
        int iExit;
        std::string strSays;
    };
    const Row rows[] = {
        {strNone + "help", 0, "init --serial S"},
        {"help", 0, "brio-vtoken serve [--socket PATH]"},
        {strNone + "--help", 0, "fault S stall"},
        {"", 2, "usage: brio-vtoken serve"},
        {strNone + "show CLI1", 2, "no virtual-token daemon listens on /nonexistent/socket"},
        {strSock + "frobnicate", 2, "unknown command frobnicate" + strCommands},
        {strSock + "plug", 2, "plug: wrong number of arguments" + strCommands},
        {strSock + "list CLI1", 2, "list takes no arguments" + strCommands},
        {strSock + "init --serial", 2, "init: --serial needs a value" + strCommands},
        {strSock + "init --serial CLI2 --colour red", 2, "init: unknown option --colour" + strCommands},
        {strSock + "init --bogus", 2, "init: unknown option --bogus" + strCommands},
        {strSock + "init --serial CLI2 --unplugged --bogus", 2, "init: unknown option --bogus" + strCommands},
        {strSock + "init CLI2", 2, "init: unexpected argument CLI2" + strCommands},
        {strSock + "init", 2, "init: --serial is required" + strCommands},
        {strSock + "init --label Spare --unplugged", 2, "init: --serial is required" + strCommands},
        {strSock + "init --serial ''", 1, "init: --serial is 1 to 16 of"},
        {"serve --bogus", 2, "brio-vtoken: serve: unknown option --bogus" + strServe},
        {"serve --state", 2, "brio-vtoken: serve: --state needs a value" + strServe},
        {"serve somewhere", 2, "brio-vtoken: serve: unexpected argument somewhere" + strServe},
        {"serve --parent me", 2, "brio-vtoken: serve: --parent needs a process number" + strServe},
        {"serve --parent 1", 2, "brio-vtoken: serve: --parent needs a process number" + strServe},
        // Its parent here is the shell: it ends at once, serving nothing.
        {strNone + "serve --parent 2", 0, ""},
        {strSock + "fault CLI1 bogus", 1, "fault: unknown fault bogus"},
        {strSock + "fault CLI1 stall:2", 0, "fault stall:2 armed for the next exchange"},
        {strSock + "fault CLI1 none", 0, "fault cleared: the next exchange is normal"},
        {strSock + "show NOSUCH", 1, "no token NOSUCH"},
        {strSock + "show CLI1", 0, "CLI1"},
    };
    // Each row checks the exit status and that the expected text appears anywhere in the merged
    // output.
    for (const Row& row : rows) {
        std::string strOut;
        EXPECT_EQ(row.iExit, RunCli(row.strArgs, strOut)) << row.strArgs << "\n" << strOut;
        EXPECT_NE(std::string::npos, strOut.find(row.strSays)) << row.strArgs << "\n" << strOut;
    }
    // The stall:2 armed by one row is cleared by the next row's "none", so nothing is left
    // pending.
    EXPECT_EQ("none", m_daemon.StateField("CLI1", "pending-fault"));
    std::string strOut;
    // CLI2 was named only in refused inits, so no token by that name exists.
    EXPECT_EQ(1, RunCli(strSock + "show CLI2", strOut)) << "no refused init made a token\n" << strOut;
}

// A daemon started with --parent ends when that process is gone, however
// it went (here _exit, as a sanitizer's abort ends a test): it removes its
// socket and exits 0, and no longer holds what the process gave it.
TEST(DaemonLifeTest, EndsWhenTheProcessThatStartedItIsGone)
{
    char szDir[] = "/tmp/brio-vtoken-life-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(szDir));
    const std::string strSocket = std::string(szDir) + "/socket";
    const std::string strState = std::string(szDir) + "/state";
    // The daemon is handed to this process when its parent ends (for this
    // test only, however it ends).
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
    // Turns subreaper mode off when the test returns, including when an ASSERT returns early.
    struct SubreaperForThisTest {
        ~SubreaperForThisTest() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } subreaper;
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        // The starter names itself as the daemon's parent, so the daemon should end when the
        // starter exits.
        std::string strParent = std::to_string(getpid());
        const char* argv[] = {VT_DAEMON_EXE,      "serve",           "--socket", strSocket.c_str(), "--state",
                              strState.c_str(), "--parent", strParent.c_str(), nullptr};
        pid_t daemon = -1;
        if (posix_spawn(&daemon, VT_DAEMON_EXE, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            _exit(1);
        }
        // Hands the daemon's pid to the test, which has no other way to learn it.
        if (write(fds[1], &daemon, sizeof daemon) != sizeof daemon) {
            _exit(1);
        }
        // Waits up to 2000 × 10 ms = 20 s for the socket. The exit status is 0 only if the daemon
        // served while the starter lived.
        for (int i = 0; i < 2000 && access(strSocket.c_str(), F_OK) != 0; ++i) {
            usleep(10000);
        }
        _exit(access(strSocket.c_str(), F_OK) == 0 ? 0 : 2);
    }
    close(fds[1]);
    pid_t daemon = -1;
    ASSERT_EQ((ssize_t)sizeof daemon, read(fds[0], &daemon, sizeof daemon));
    close(fds[0]);
    int iStatus = -1;
    // Reaping the starter confirms the process named by --parent is gone.
    ASSERT_EQ(starter, waitpid(starter, &iStatus, 0));
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << "the daemon served while its parent lived";
    // It ends by itself; after a minute it is made to, and the test fails.
    pid_t ended = 0;
    // Polls up to 6000 × 10 ms = 60 s for the daemon to exit by itself.
    for (int i = 0; i < 6000 && ended == 0; ++i) {
        ended = waitpid(daemon, &iStatus, WNOHANG);
        if (ended == 0) {
            usleep(10000);
        }
    }
    // After the wait, the daemon is killed so it never outlives the test, and the expectations
    // below then fail.
    if (ended == 0) {
        kill(daemon, SIGKILL);
        waitpid(daemon, &iStatus, 0);
    }
    EXPECT_EQ(daemon, ended) << "the daemon outlived the process that started it";
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    // The socket file must be gone once the daemon has exited.
    EXPECT_NE(0, access(strSocket.c_str(), F_OK)) << "its socket is removed";
    std::string strOut;
    RunShell("rm -rf " + std::string(szDir), strOut);
}

// A program that finds no daemon at its socket (none started, a wrong
// BRIO_VTOKEN_SOCKET) is told so once on standard error, with the socket,
// however often it looks; one that reaches the daemon is told nothing.
TEST_F(UsbTest, StandInSaysOnceWhereNoDaemonAnswers)
{
    m_daemon.CreateToken(Token("VT1", 5));
    const std::string strMissing = "/nonexistent/brio-vtoken/socket";
    struct Row {
        std::string strSocket;
        int iTokens;
        std::string strSays;  // "" for nothing at all
    };
    const Row rows[] = {
        {strMissing, 0, "cannot reach a brio-vtoken daemon at " + strMissing + " ("},
        {m_daemon.SocketPath(), 1, ""},
    };
    for (const Row& row : rows) {
        std::string strErr;
        // Standard error only: the probe's standard output is dropped.
        EXPECT_EQ(row.iTokens, RunShell("BRIO_VTOKEN_SOCKET=" + row.strSocket + " " VT_STANDIN_PROBE_EXE " 3 2>&1 >/dev/null",
                                        strErr));
        if (row.strSays.empty()) {
            EXPECT_EQ("", strErr);
        } else {
            // The message must start the captured text, and its only newline must be the last
            // character, so it is printed as exactly one line.
            EXPECT_EQ(0u, strErr.find("libusb (virtual token): " + row.strSays)) << strErr;
            EXPECT_EQ(strErr.size() - 1, strErr.find('\n')) << "one line only:\n" << strErr;
        }
    }
}

// Hot-plug events, delivered inside libusb_handle_events_completed.
struct HotplugLog {
    // Counters are atomic because a thread other than the one reading them may write them.
    std::atomic<int> iArrived {0};
    std::atomic<int> iLeft {0};
    std::atomic<int> iAddress {0};
    // The thread the callback ran on, to check that events are delivered on the thread that
    // handles events.
    std::thread::id thread;
};

// Skips devices whose descriptor cannot be read or whose product is not 0xF00D. It always returns
// 0, which under libusb's hotplug rules keeps the callback registered.
int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device* dev, libusb_hotplug_event event, void* user)
{
    auto* log = static_cast<HotplugLog*>(user);
    libusb_device_descriptor d;
    if (libusb_get_device_descriptor(dev, &d) != 0 || d.idProduct != 0xF00D) {
        return 0;
    }
    log->iAddress = libusb_get_device_address(dev);
    log->thread = std::this_thread::get_id();
    (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? log->iArrived : log->iLeft)++;
    return 0;
}

class Hotplug : public UsbTest {
protected:
    // Registers OnHotplug for vendor 0x287F, product 0xF00D and any device class, and keeps the
    // handle for deregistration.
    void Register(int iEvents, int iFlags = 0)
    {
        ASSERT_EQ(0, libusb_hotplug_register_callback(m_pCtx, iEvents, iFlags, 0x287F, 0xF00D,
                                                      LIBUSB_HOTPLUG_MATCH_ANY, OnHotplug, &m_log, &m_hCallback));
    }
    // Handles events in 200 ms slices until the counter becomes non-zero or 10 s pass. It does not
    // fail by itself; the caller's EXPECT does.
    void Pump(std::atomic<int>& counter)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (counter == 0 && std::chrono::steady_clock::now() < deadline) {
            timeval tv {0, 200000};
            libusb_handle_events_timeout_completed(m_pCtx, &tv, nullptr);
        }
    }
    HotplugLog m_log;
    libusb_hotplug_callback_handle m_hCallback = 0;
};

TEST_F(Hotplug, ArrivalAndRemovalReachTheWaitingThread)
{
    ASSERT_EQ(1, libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG));
    m_daemon.CreateToken([] {
        TokenOptions o = Token("VT1", 9);
        o.plugged = false;
        return o;
    }());
    Register(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
    // The token is created unplugged, so plugging it after registration is what produces the
    // arrival event.
    m_daemon.Plug("VT1");
    Pump(m_log.iArrived);
    EXPECT_EQ(1, m_log.iArrived);
    EXPECT_EQ(9, m_log.iAddress);
    // The callback ran inside this thread's own event handling.
    EXPECT_EQ(std::this_thread::get_id(), m_log.thread);
    m_daemon.Unplug("VT1");
    Pump(m_log.iLeft);
    EXPECT_EQ(1, m_log.iLeft);
    libusb_hotplug_deregister_callback(m_pCtx, m_hCallback);
}

TEST_F(Hotplug, EnumerateFlagReportsTokensAlreadyPresent)
{
    m_daemon.CreateToken(Token("VT1", 5));
    Register(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, LIBUSB_HOTPLUG_ENUMERATE);
    // LIBUSB_HOTPLUG_ENUMERATE reports the already-present token during registration itself, so no
    // event handling is needed.
    EXPECT_EQ(1, m_log.iArrived);
    libusb_hotplug_deregister_callback(m_pCtx, m_hCallback);
}

TEST_F(Hotplug, DeregistrationFromAnotherThreadWakesTheWaiter)
{
    Register(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    auto start = std::chrono::steady_clock::now();
    // After 200 ms, another thread deregisters the callback while this thread is blocked handling
    // events.
    std::thread canceller([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        libusb_hotplug_deregister_callback(m_pCtx, m_hCallback);
    });
    EXPECT_EQ(0, libusb_handle_events_completed(m_pCtx, nullptr));  // 60 s without the wake
    canceller.join();
    // The wait ended well before it would have without the wake.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(Hotplug, InterruptBeforeTheWaitIsNotLost)
{
    Register(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    // The interrupt comes before any wait has begun, so the next wait must return at once instead
    // of losing it.
    libusb_interrupt_event_handler(m_pCtx);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, libusb_handle_events_completed(m_pCtx, nullptr));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    libusb_hotplug_deregister_callback(m_pCtx, m_hCallback);
}

}  // namespace
