/*
 * Runs a private virtual-token daemon for tests and drives it through its control commands.
 * Daemon's constructor makes a temporary folder, points BRIO_VTOKEN_SOCKET at a socket in it,
 * spawns the daemon and pings it until it answers; the destructor kills the daemon and removes the
 * folder. Each token action passes through Control, which throws with the command and reply text
 * on any nonzero answer. The reading helpers take the `show` text and pick one "key: value" line
 * from it, and ParsePlanTrail turns the plan-trail field into entries.
 */
#include "vtoken/testkit/VTokenTestKit.h"

#include "vtoken/link/VtLink.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ftw.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vtoken {

namespace {

// Callback for nftw. Because the walk uses FTW_DEPTH, a folder's contents come before the folder,
// so remove() only meets folders that are already empty. A nonzero return stops the walk.
int RemoveEntry(const char* szPath, const struct stat*, int, struct FTW*)
{
    return remove(szPath);
}

// The fields of s separated by cSep.
std::vector<std::string> Split(const std::string& s, char cSep)
{
    std::vector<std::string> v;
    size_t pos = 0;
    while (true) {
        // Empty fields are kept: "a::b" gives "a", "", "b", and an empty s gives one empty field.
        size_t end = s.find(cSep, pos);
        v.push_back(s.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) {
            return v;
        }
        pos = end + 1;
    }
}

unsigned long Number(const std::string& s, int iBase, const std::string& strEntry)
{
    size_t pos = 0;
    unsigned long ul = 0;
    try {
        ul = std::stoul(s, &pos, iBase);
    } catch (const std::exception&) {
        pos = std::string::npos;
    }
    // stoul would accept leading blanks or a sign, so the first character must be a hex digit; a
    // pos short of the end rejects trailing text such as "12x". For example, "-1" parses but is
    // refused, and a failed stoul sets pos to npos, so it throws too.
    if (s.empty() || pos != s.size() || !isxdigit(static_cast<unsigned char>(s[0]))) {
        throw std::runtime_error("vtoken: malformed plan-trail entry \"" + strEntry + "\"");
    }
    return ul;
}

}  // namespace

std::vector<PlanTrailEntry> ParsePlanTrail(const std::string& trail)
{
    std::vector<PlanTrailEntry> v;
    // An empty trail yields no entries. A doubled or trailing space yields an empty entry, which
    // has fewer than nine fields and throws.
    if (trail.empty()) {
        return v;
    }
    for (const std::string& strEntry : Split(trail, ' ')) {
        // N:CLA:INS:FID:FIRST:SECOND:SW:CARRIED:FAULT
        std::vector<std::string> f = Split(strEntry, ':');
        // Only CARRIED and FAULT are checked here; Number checks the other seven fields. For
        // example, "3:00:a4:3f00:0:0:9000:yes:f" gives n 3, ins 0xa4, fileId 0x3f00, sw 0x9000,
        // carriedOut true.
        if (f.size() != 9 || (f[7] != "yes" && f[7] != "no") || f[8].empty()) {
            throw std::runtime_error("vtoken: malformed plan-trail entry \"" + strEntry + "\"");
        }
        PlanTrailEntry e;
        e.n = Number(f[0], 10, strEntry);
        e.cla = static_cast<unsigned>(Number(f[1], 16, strEntry));
        e.ins = static_cast<unsigned>(Number(f[2], 16, strEntry));
        e.fileId = static_cast<unsigned>(Number(f[3], 16, strEntry));
        e.first = Number(f[4], 10, strEntry);
        e.second = Number(f[5], 10, strEntry);
        e.sw = static_cast<unsigned>(Number(f[6], 16, strEntry));
        e.carriedOut = f[7] == "yes";
        e.fault = f[8];
        v.push_back(e);
    }
    return v;
}

Daemon::Daemon()
{
    // The daemon syncs its state file and folder before it answers each
    // command that changed it, while the middleware holds the command
    // semaphore that every process on the machine shares: on a disk those
    // syncs serialise every test that talks to a token.  A test daemon's
    // state need not outlive the machine, so it goes to memory where there
    // is a memory file system (else in /tmp).
    for (const char* szParent : {"/dev/shm", "/tmp"}) {
        std::string strTemplate = std::string(szParent) + "/brio-vtoken-test-XXXXXX";
        // mkdtemp fills in the XXXXXX in place, hence the writable buffer. The first parent where
        // it succeeds is kept.
        if (mkdtemp(&strTemplate[0]) != nullptr) {
            m_strTempDir = strTemplate;
            break;
        }
    }
    if (m_strTempDir.empty()) {
        throw std::runtime_error("vtoken: cannot make a temporary directory");
    }
    m_strSocket = m_strTempDir + "/socket";
    m_strStateDir = m_strTempDir + "/state";
    // This is set before Start, so the spawned daemon and any later process inherit it through
    // environ.
    setenv("BRIO_VTOKEN_SOCKET", m_strSocket.c_str(), 1);
    Start();
}

Daemon::~Daemon()
{
    Stop();
    if (!m_strTempDir.empty()) {
        // FTW_PHYS keeps the walk from following links out of the folder. The removal follows
        // Stop, so the daemon no longer writes here.
        nftw(m_strTempDir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

void Daemon::Start()
{
    std::string strExe = VT_DAEMON_PATH;
    // The daemon ends with this process, also when a test dies without
    // stopping it (a sanitizer's abort): it would hold the bus and keep the
    // test's output open, and the test runner would wait for it.
    std::vector<std::string> args = {strExe, "serve", "--socket", m_strSocket, "--state", m_strStateDir,
                                     "--parent", std::to_string(getpid())};
    // posix_spawn wants non-const char*, so these point into args, which outlives the call.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, strExe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("vtoken: cannot start " + strExe);
    }
    m_iPid = pid;
    // Each 10 ms round first reaps a daemon that already exited and reports it. Otherwise it tries
    // a fresh connection and a Ping, returning on the first answer; after 20 s it gives up.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int iStatus = 0;
        if (waitpid(m_iPid, &iStatus, WNOHANG) == m_iPid) {
            // This is cleared so that Stop does not signal a process already reaped.
            m_iPid = -1;
            throw std::runtime_error("vtoken: the daemon exited at start");
        }
        CVtLinkClient client;
        VtBytes vReply;
        if (client.Connect(m_strSocket) && client.Call(CVtMsgWriter(VtOp::Ping), vReply)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // This kills the daemon that never answered, so it does not outlive the exception.
    Stop();
    throw std::runtime_error("vtoken: the daemon did not answer");
}

void Daemon::Stop()
{
    if (m_iPid > 0) {
        kill(m_iPid, SIGKILL);
        int iStatus = 0;
        // waitpid is retried when interrupted, so the killed daemon is reaped before m_iPid is
        // cleared.
        while (waitpid(m_iPid, &iStatus, 0) < 0 && errno == EINTR) {
        }
        m_iPid = -1;
    }
}

void Daemon::Restart()
{
    Stop();
    Start();
}

std::string Daemon::Control(const std::vector<std::string>& args)
{
    std::string strText;
    int iCode = VtControl(m_strSocket, args, strText);
    // Any nonzero code throws with the words joined by spaces, for example "brio-vtoken plug S1: "
    // followed by the reply.
    if (iCode != 0) {
        std::string strCmd;
        for (const auto& a : args) {
            strCmd += (strCmd.empty() ? "" : " ") + a;
        }
        throw std::runtime_error("brio-vtoken " + strCmd + ": " + strText);
    }
    return strText;
}

void Daemon::CreateToken(const TokenOptions& opts)
{
    std::vector<std::string> args = {
        "init", "--serial", opts.serial, "--label", opts.label,
        "--alg", std::to_string(opts.algByte),
        "--bus", std::to_string(opts.bus), "--address", std::to_string(opts.address),
        "--user-pin", opts.userPin, "--so-pin", opts.soPin,
        "--user-retries", std::to_string(opts.userRetries), "--so-retries", std::to_string(opts.soRetries)};
    if (!opts.plugged) {
        args.push_back("--unplugged");
    }
    // extraArgs go last, after every option built from opts.
    args.insert(args.end(), opts.extraArgs.begin(), opts.extraArgs.end());
    Control(args);
}

void Daemon::Plug(const std::string& serial) { Control({"plug", serial}); }
void Daemon::Unplug(const std::string& serial) { Control({"unplug", serial}); }
void Daemon::SetButton(const std::string& serial, const std::string& policy) { Control({"button", serial, policy}); }
void Daemon::InjectFault(const std::string& serial, const std::string& fault) { Control({"fault", serial, fault}); }
void Daemon::ArmPlan(const std::string& serial, const std::string& spec) { Control({"fault", serial, "plan", spec}); }
std::string Daemon::State(const std::string& serial) { return Control({"show", serial}); }

std::vector<PlanTrailEntry> Daemon::PlanTrail(const std::string& serial)
{
    return ParsePlanTrail(StateField(serial, "plan-trail"));
}

std::string Daemon::StateField(const std::string& serial, const std::string& key)
{
    std::string strState = State(serial);
    std::string strPrefix = key + ": ";
    size_t pos = 0;
    // This scans line by line for the first line that starts with "key: ". For key "exchanges",
    // the line "exchanges: 42" yields "42". A last line with no newline is still read.
    while (pos < strState.size()) {
        size_t end = strState.find('\n', pos);
        if (end == std::string::npos) {
            end = strState.size();
        }
        std::string strLine = strState.substr(pos, end - pos);
        if (strLine.compare(0, strPrefix.size(), strPrefix) == 0) {
            return strLine.substr(strPrefix.size());
        }
        pos = end + 1;
    }
    throw std::runtime_error("vtoken: no field '" + key + "' in the state of " + serial);
}

unsigned Daemon::UserRetriesLeft(const std::string& serial)
{
    // std::stoul throws when the field is not a number.
    return static_cast<unsigned>(std::stoul(StateField(serial, "user-pin-retries-left")));
}

unsigned Daemon::SoRetriesLeft(const std::string& serial)
{
    return static_cast<unsigned>(std::stoul(StateField(serial, "so-pin-retries-left")));
}

unsigned long Daemon::Exchanges(const std::string& serial)
{
    return std::stoul(StateField(serial, "exchanges"));
}

bool Daemon::WaitForHotplugWatcher(const std::string& serial, int nSeconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
    // The field is read before the deadline is checked, so a watcher already present returns true
    // even with nSeconds 0. A missing field throws instead of returning false.
    while (std::stoul(StateField(serial, "hotplug-watchers")) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace vtoken
