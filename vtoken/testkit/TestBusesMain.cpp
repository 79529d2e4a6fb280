// brio-test-buses: holds a block of test buses for a whole test run.
//
//   brio-test-buses run COMMAND [ARG...]
//       takes a free block (waiting while every block is held), runs COMMAND
//       with BRIO_TEST_BUS_BLOCK naming it and holds the block until COMMAND
//       and every process it started have ended; exits with COMMAND's
//       status.  Under a run that holds its block (BRIO_TEST_BUS_BLOCK set,
//       its lock's descriptor inherited) it runs COMMAND in that block, with
//       no wait.
//   brio-test-buses bus N
//       prints the real bus of suite bus N in the block BRIO_TEST_BUS_BLOCK
//       names (for scripts run under `run`).
//
// The block stays held while any process of the run lives: the lock's
// descriptor is inherited by all of them, and this process adopts the ones
// that outlive their parents (a child subreaper) and lets go of the block
// only once none is left.  What COMMAND leaves running is asked to end
// (SIGTERM) LEFTOVER_GRACE_MS after COMMAND has ended, or at once when this
// process was told to end, and killed LEFTOVER_KILL_MS later.
//
// Signals are taken synchronously, blocked from the start, so none is lost
// between taking the block and starting COMMAND: SIGTERM and SIGHUP are
// passed on to COMMAND (or, before it runs, end the wait for a block);
// SIGINT and SIGQUIT, which a terminal sends to the whole process group,
// are not passed on.  Each of them ends what COMMAND leaves at once.
#include "vtoken/testkit/TestBuses.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr long LEFTOVER_GRACE_MS = 5000;
constexpr long LEFTOVER_KILL_MS = 5000;
// How often the processes left are looked at while they end.
constexpr long LEFTOVER_TICK_MS = 100;
// The wait for a free block looks again after this long.
constexpr long BLOCK_WAIT_TICK_MS = 200;

int Usage()
{
    fprintf(stderr,
            "usage: brio-test-buses run COMMAND [ARG...]\n"
            "       brio-test-buses bus N\n");
    return 2;
}

long long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct timespec Ms(long lMs)
{
    return {static_cast<time_t>(lMs / 1000), (lMs % 1000) * 1000000L};
}

// The signals this process takes itself (blocked from its start), the mask
// and SIGCHLD's disposition it started with (COMMAND gets them back).
sigset_t g_taken;
sigset_t g_startMask;
struct sigaction g_startChild;
// The signal that gave up the wait for a block.
int g_iEndSignal = 0;

bool IsEndSignal(int iSignal)
{
    return iSignal == SIGTERM || iSignal == SIGHUP || iSignal == SIGINT || iSignal == SIGQUIT;
}

void TakeSignals()
{
    sigemptyset(&g_taken);
    for (int iSignal : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
        // One ignored when this process started stays ignored, for COMMAND too.
        struct sigaction sa;
        if (sigaction(iSignal, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN) {
            sigaddset(&g_taken, iSignal);
        }
    }
    sigaddset(&g_taken, SIGCHLD);
    sigprocmask(SIG_BLOCK, &g_taken, &g_startMask);
    // Ends of children must be waited for, not dropped.
    struct sigaction saDefault;
    memset(&saDefault, 0, sizeof(saDefault));
    saDefault.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &saDefault, &g_startChild);
}

void GiveSignalsBack()
{
    sigaction(SIGCHLD, &g_startChild, nullptr);
    sigprocmask(SIG_SETMASK, &g_startMask, nullptr);
}

int Exec(char** argv)
{
    GiveSignalsBack();
    execvp(argv[0], argv);
    fprintf(stderr, "brio-test-buses: cannot run %s: %s\n", argv[0], strerror(errno));
    return 127;
}

bool PauseUnlessTold()
{
    struct timespec ts = Ms(BLOCK_WAIT_TICK_MS);
    int iSignal = sigtimedwait(&g_taken, nullptr, &ts);
    if (IsEndSignal(iSignal)) {
        g_iEndSignal = iSignal;
        return false;
    }
    return true;
}

// The processes whose parent is this one: COMMAND while it runs, and those
// of the run adopted when their parents ended.
std::vector<pid_t> Children()
{
    std::vector<pid_t> vec;
    DIR* pDir = opendir("/proc");
    if (pDir == nullptr) {
        return vec;
    }
    const pid_t self = getpid();
    while (struct dirent* pEntry = readdir(pDir)) {
        char* pEnd = nullptr;
        long lPid = strtol(pEntry->d_name, &pEnd, 10);
        if (pEnd == pEntry->d_name || *pEnd != '\0') {
            continue;
        }
        char cState = 0;
        int iParent = 0;
        if (vtoken::ReadProcStat(static_cast<pid_t>(lPid), &cState, &iParent) && iParent == self) {
            vec.push_back(static_cast<pid_t>(lPid));
        }
    }
    closedir(pDir);
    return vec;
}

// Runs COMMAND in a block this process takes, and holds the block until
// every process of the run has ended.
int RunInNewBlock(char** argv)
{
    int fd = -1;
    unsigned uBlock = vtoken::TakeBusBlock(&fd, vtoken::BusBlockDir(), PauseUnlessTold);
    // Told to end while it looked for a block: COMMAND is not started.
    struct timespec tsNow = {0, 0};
    int iSignal = sigtimedwait(&g_taken, nullptr, &tsNow);
    if (uBlock != 0 && IsEndSignal(iSignal)) {
        close(fd);
        g_iEndSignal = iSignal;
        uBlock = 0;
    }
    if (uBlock == 0) {
        return 128 + g_iEndSignal;
    }
    setenv(vtoken::BUS_BLOCK_ENV, std::to_string(uBlock).c_str(), 1);
    // Processes of the run whose parents end become this process's children.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_t command = fork();
    if (command < 0) {
        perror("brio-test-buses: fork");
        return 127;
    }
    if (command == 0) {
        _exit(Exec(argv));
    }
    int iStatus = 0;
    bool bCommandEnded = false;
    bool bEnding = false;       // a signal asked the run to end
    long long llTermAt = -1;    // when the processes left are asked to end
    long long llKillAt = -1;    // ... and killed
    std::set<pid_t> setAsked;
    for (;;) {
        int iEnded = 0;
        pid_t pid;
        while ((pid = waitpid(-1, &iEnded, WNOHANG)) > 0) {
            if (pid == command) {
                iStatus = iEnded;
                bCommandEnded = true;
            }
        }
        if (pid < 0 && errno == ECHILD) {
            break;  // nothing of the run is left
        }
        long long llNow = NowMs();
        if (bCommandEnded) {
            if (llTermAt < 0) {
                llTermAt = llNow + (bEnding ? 0 : LEFTOVER_GRACE_MS);
                fprintf(stderr,
                        "test buses: %s has ended; block %u stays held until the processes it left have ended "
                        "(asked to in %ld ms)\n",
                        argv[0], uBlock, static_cast<long>(llTermAt - llNow));
            }
            if (bEnding) {
                llTermAt = std::min(llTermAt, llNow);
            }
            if (llKillAt < 0 && llNow >= llTermAt) {
                llKillAt = llNow + LEFTOVER_KILL_MS;
            }
            if (llKillAt >= 0) {
                for (pid_t child : Children()) {
                    if (llNow >= llKillAt) {
                        kill(child, SIGKILL);
                    } else if (setAsked.insert(child).second) {
                        kill(child, SIGTERM);
                    }
                }
            }
        }
        struct timespec tsTick = Ms(bCommandEnded ? LEFTOVER_TICK_MS : 60 * 1000);
        iSignal = sigtimedwait(&g_taken, nullptr, &tsTick);
        if (IsEndSignal(iSignal)) {
            bEnding = true;
            if (!bCommandEnded && (iSignal == SIGTERM || iSignal == SIGHUP)) {
                kill(command, iSignal);
            }
        }
    }
    close(fd);
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
}

int Run(char** argv)
{
    // Before anything else: a signal from here on waits to be taken.
    TakeSignals();
    unsigned uNamed = vtoken::BusBlockFromEnvironment();
    if (uNamed != 0 && vtoken::HeldBusBlockFd(uNamed) >= 0) {
        return Exec(argv);
    }
    if (uNamed != 0) {
        vtoken::SayBusBlockNotHeld(uNamed);
    }
    return RunInNewBlock(argv);
}

int Bus(const char* pszBus)
{
    unsigned uBlock = vtoken::BusBlockFromEnvironment();
    if (uBlock == 0) {
        fprintf(stderr, "brio-test-buses: %s is not set: run under `brio-test-buses run`\n", vtoken::BUS_BLOCK_ENV);
        return 2;
    }
    if (vtoken::HeldBusBlockFd(uBlock) < 0) {
        fprintf(stderr,
                "brio-test-buses: %s=%u names a block this process does not hold (left from another run?): "
                "run under `brio-test-buses run`\n",
                vtoken::BUS_BLOCK_ENV, uBlock);
        return 2;
    }
    char* pEnd = nullptr;
    unsigned long ul = strtoul(pszBus, &pEnd, 10);
    if (*pszBus == '\0' || *pEnd != '\0' || ul >= vtoken::BUSES_PER_BLOCK) {
        return Usage();
    }
    printf("%u\n", vtoken::RunBus(static_cast<unsigned>(ul)));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        if (argc >= 3 && strcmp(argv[1], "run") == 0) {
            return Run(argv + 2);
        }
        if (argc == 3 && strcmp(argv[1], "bus") == 0) {
            return Bus(argv[2]);
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "brio-test-buses: %s\n", e.what());
        return 2;
    }
    return Usage();
}
