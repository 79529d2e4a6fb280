// Blocks of test buses: runs at the same time hold different blocks, a block
// is free again once its holder has ended, a run's block stays held while
// any process of the run lives, a block named in the environment is used
// only by a process that holds it, and brio-test-buses hands its block to
// the command it runs and maps a suite's bus into it.  Every test counts
// blocks in a lock folder of its own (BRIO_TEST_BUS_DIR), where no other run
// on the machine takes part.
#include "vtoken/testkit/TestBuses.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace vtoken;

namespace {

// Whether a process lives (a zombie has ended).
bool Lives(pid_t pid)
{
    char cState = 0;
    int iParent = 0;
    return ReadProcStat(pid, &cState, &iParent) && cState != 'Z' && cState != 'X';
}

pid_t ParentOf(pid_t pid)
{
    char cState = 0;
    int iParent = 0;
    return ReadProcStat(pid, &cState, &iParent) ? iParent : 0;
}

// Lock files in a folder of the test's own; the test's own holds are not
// inherited by the processes it starts unless a case says so.
class BusBlockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char szDir[] = "/tmp/brio-test-buses-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(szDir));
        m_strDir = szDir;
    }
    void TearDown() override
    {
        for (pid_t pid : m_vStragglers) {
            kill(pid, SIGKILL);
        }
        for (int fd : m_vFds) {
            close(fd);
        }
        for (unsigned uBlock = FIRST_BUS_BLOCK; uBlock <= LAST_BUS_BLOCK; ++uBlock) {
            unlink(BusBlockLockPath(uBlock, m_strDir).c_str());
        }
        rmdir(m_strDir.c_str());
    }
    // Takes a block for this process; bInherited: the processes it starts
    // share the hold.
    unsigned Take(bool bInherited = false)
    {
        int fd = -1;
        unsigned uBlock = TakeBusBlock(&fd, m_strDir);
        if (!bInherited) {
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        m_vFds.push_back(fd);
        return uBlock;
    }
    // The environment of a command run by a case: this test's lock folder,
    // and pszBlock in BRIO_TEST_BUS_BLOCK (nullptr: unset).
    std::string Env(const char* pszBlock) const
    {
        std::string strEnv = std::string("env -u ") + BUS_BLOCK_ENV + " " + BUS_BLOCK_DIR_ENV + "=" + m_strDir;
        return pszBlock != nullptr ? strEnv + " " + BUS_BLOCK_ENV + "=" + pszBlock : strEnv;
    }

    std::string m_strDir;
    std::vector<int> m_vFds;
    std::vector<pid_t> m_vStragglers;  // ended at the end, whatever happened
};

TEST_F(BusBlockTest, EachHolderGetsABlockNoOtherHolds)
{
    std::set<unsigned> setBlocks;
    for (unsigned n = FIRST_BUS_BLOCK; n <= LAST_BUS_BLOCK; ++n) {
        unsigned uBlock = Take();
        EXPECT_GE(uBlock, FIRST_BUS_BLOCK);
        EXPECT_LE(uBlock, LAST_BUS_BLOCK);
        EXPECT_TRUE(setBlocks.insert(uBlock).second) << "block " << uBlock << " handed out twice";
    }
    for (unsigned uBlock = FIRST_BUS_BLOCK; uBlock <= LAST_BUS_BLOCK; ++uBlock) {
        EXPECT_EQ(-1, TryBusBlock(uBlock, m_strDir)) << "block " << uBlock << " taken while held";
    }
    // The holder of block 3 ends: that block, and only it, is free again.
    close(m_vFds[3 - FIRST_BUS_BLOCK]);
    m_vFds.erase(m_vFds.begin() + (3 - FIRST_BUS_BLOCK));
    EXPECT_EQ(3u, Take());
}

TEST_F(BusBlockTest, ABlockHeldByAnotherProcessIsFreeWhenItEnds)
{
    int aiUp[2], aiDown[2];
    ASSERT_EQ(0, pipe(aiUp));
    ASSERT_EQ(0, pipe(aiDown));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(aiUp[0]);
        close(aiDown[1]);
        int fd = -1;
        unsigned char byBlock = static_cast<unsigned char>(TakeBusBlock(&fd, m_strDir));
        char c;
        _exit(write(aiUp[1], &byBlock, 1) == 1 && read(aiDown[0], &c, 1) >= 0 ? 0 : 1);
    }
    close(aiUp[1]);
    close(aiDown[0]);
    unsigned char byBlock = 0;
    ASSERT_EQ(1, read(aiUp[0], &byBlock, 1));
    EXPECT_EQ(FIRST_BUS_BLOCK, byBlock);
    EXPECT_EQ(-1, TryBusBlock(byBlock, m_strDir)) << "the other process's block was taken";
    EXPECT_EQ(FIRST_BUS_BLOCK + 1, Take());
    close(aiDown[1]);  // the other process ends
    int iStatus = 0;
    ASSERT_EQ(pid, waitpid(pid, &iStatus, 0));
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    close(aiUp[0]);
    int fd = TryBusBlock(byBlock, m_strDir);
    EXPECT_GE(fd, 0) << "block " << unsigned(byBlock) << " still held after its holder ended";
    if (fd >= 0) {
        m_vFds.push_back(fd);
    }
}

// ---- brio-test-buses answering one command ----

// Who holds the block the environment names.
enum class Holder { Program, Another, Nobody };

struct ToolCase {
    const char* pszName;
    const char* pszEnv;      // the block in the environment, or nullptr for none
    Holder eHolder;          // Program: this test, and the program inherits the hold
    const char* pszArgs;
    int iStatus;
    const char* pszOutput;   // nullptr: not checked
};

// Every block but 5 and the named one is held by another process: a run
// that takes a block of its own says 5.
const ToolCase TOOL_CASES[] = {
    {"SuiteBusInBlock3", "3", Holder::Program, "bus 30", 0, "126\n"},
    {"LastBusOfTheLastBlock", "7", Holder::Program, "bus 31", 0, "255\n"},
    {"RunKeepsTheBlockItRunsIn", "3", Holder::Program, "run printenv BRIO_TEST_BUS_BLOCK", 0, "3\n"},
    {"BusOfABlockAnotherHoldsIsRefused", "3", Holder::Another, "bus 30", 2, ""},
    {"BusOfABlockNobodyHoldsIsRefused", "3", Holder::Nobody, "bus 30", 2, ""},
    {"RunWithABlockAnotherHoldsTakesItsOwn", "3", Holder::Another, "run printenv BRIO_TEST_BUS_BLOCK", 0, "5\n"},
    {"BusBeyondASuitesRange", "3", Holder::Program, "bus 32", 2, ""},
    {"NoSuchBlock", "8", Holder::Nobody, "bus 1", 2, ""},
    {"BusOutsideARun", nullptr, Holder::Nobody, "bus 1", 2, ""},
};

void PrintTo(const ToolCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class BusBlockTool : public BusBlockTest, public ::testing::WithParamInterface<ToolCase> {
protected:
    // Another process holds every block but 5 and, unless it is the
    // other's, the named one; it ends with the test.
    void HoldOthers(const ToolCase& c)
    {
        int aiUp[2], aiDown[2];
        ASSERT_EQ(0, pipe2(aiUp, O_CLOEXEC));
        ASSERT_EQ(0, pipe2(aiDown, O_CLOEXEC));
        m_holder = fork();
        ASSERT_GE(m_holder, 0);
        if (m_holder == 0) {
            close(aiUp[0]);
            close(aiDown[1]);
            for (unsigned uBlock = FIRST_BUS_BLOCK; uBlock <= LAST_BUS_BLOCK; ++uBlock) {
                bool bNamed = c.pszEnv != nullptr && std::to_string(uBlock) == c.pszEnv;
                if (uBlock != 5 && (!bNamed || c.eHolder == Holder::Another) && TryBusBlock(uBlock, m_strDir) < 0) {
                    _exit(1);
                }
            }
            char ch = 0;
            _exit(write(aiUp[1], &ch, 1) == 1 && read(aiDown[0], &ch, 1) >= 0 ? 0 : 1);
        }
        close(aiUp[1]);
        close(aiDown[0]);
        char ch;
        ASSERT_EQ(1, read(aiUp[0], &ch, 1));
        close(aiUp[0]);
        m_fdRelease = aiDown[1];
    }
    void TearDown() override
    {
        if (m_holder > 0) {
            close(m_fdRelease);
            waitpid(m_holder, nullptr, 0);
        }
        BusBlockTest::TearDown();
    }

    pid_t m_holder = -1;
    int m_fdRelease = -1;
};

TEST_P(BusBlockTool, AnswersAsItsCaseSays)
{
    const ToolCase& c = GetParam();
    HoldOthers(c);
    if (c.eHolder == Holder::Program) {
        int fd = TryBusBlock(static_cast<unsigned>(atoi(c.pszEnv)), m_strDir);
        ASSERT_GE(fd, 0);
        fcntl(fd, F_SETFD, 0);  // inherited by the program
        m_vFds.push_back(fd);
    }
    std::string strCommand = Env(c.pszEnv) + " " + BRIO_TEST_BUSES + " " + c.pszArgs + " 2>/dev/null";
    FILE* pOut = popen(strCommand.c_str(), "r");
    ASSERT_NE(nullptr, pOut);
    std::string strOut;
    char sz[256];
    while (fgets(sz, sizeof(sz), pOut) != nullptr) {
        strOut += sz;
    }
    int iStatus = pclose(pOut);
    ASSERT_TRUE(WIFEXITED(iStatus)) << strCommand;
    EXPECT_EQ(c.iStatus, WEXITSTATUS(iStatus)) << strCommand;
    if (c.pszOutput != nullptr) {
        EXPECT_EQ(c.pszOutput, strOut) << strCommand;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BusBlockTool, ::testing::ValuesIn(TOOL_CASES),
                         [](const ::testing::TestParamInfo<ToolCase>& i) { return std::string(i.param.pszName); });

// ---- runs started by the test, with what it sees of them ----

// A `brio-test-buses run sh -c SCRIPT` started with the test's lock folder
// and nothing else of the test's (no descriptor, no block in the
// environment); SCRIPT's output is read from pOut.
struct StartedRun {
    pid_t pid = -1;
    FILE* pOut = nullptr;

    long Number()
    {
        long l = -1;
        return pOut != nullptr && fscanf(pOut, "%ld", &l) == 1 ? l : -1;
    }
    // The wrapper's status once it has ended.
    int Wait()
    {
        int iStatus = -1;
        while (waitpid(pid, &iStatus, 0) < 0 && errno == EINTR) {
        }
        if (pOut != nullptr) {
            fclose(pOut);
            pOut = nullptr;
        }
        return iStatus;
    }
};

StartedRun StartRun(const std::string& strDir, const std::string& strScript)
{
    StartedRun run;
    int aiOut[2];
    if (pipe2(aiOut, O_CLOEXEC) != 0) {
        return run;
    }
    run.pid = fork();
    if (run.pid == 0) {
        dup2(aiOut[1], 1);
        close_range(3, ~0U, 0);
        setenv(BUS_BLOCK_DIR_ENV, strDir.c_str(), 1);
        unsetenv(BUS_BLOCK_ENV);
        execl(BRIO_TEST_BUSES, BRIO_TEST_BUSES, "run", "sh", "-c", strScript.c_str(), nullptr);
        _exit(127);
    }
    close(aiOut[1]);
    run.pOut = fdopen(aiOut[0], "r");
    return run;
}

// What happens to the first run once its command has said its block and
// the process of the run that goes on.
enum class Then { Nothing, WrapperKilled, WrapperTerminated };

struct StragglerCase {
    const char* pszName;
    const char* pszScript;  // says the run's block, then the pid of a process of the run that goes on
    Then eThen;
    bool bTestEndsIt;       // the test ends that process (else the run's end must)
    int iStatus;            // the wrapper's exit status, -1 when it is killed
};

#define SAY_BLOCK "echo $BRIO_TEST_BUS_BLOCK; "
#define LEFT_BEHIND "sleep 600 </dev/null >/dev/null 2>&1 & echo $!"

const StragglerCase STRAGGLER_CASES[] = {
    {"AProcessTheCommandLeftKeepsTheBlock", SAY_BLOCK LEFT_BEHIND, Then::Nothing, true, 0},
    {"AProcessTheCommandLeftIsEndedAfterAWhile", SAY_BLOCK LEFT_BEHIND, Then::Nothing, false, 0},
    {"TheCommandKeepsTheBlockWhenTheWrapperIsKilled", SAY_BLOCK "echo $$; exec sleep 600 >/dev/null",
     Then::WrapperKilled, true, -1},
    {"ATerminatedRunEndsWhatItsCommandLeft", SAY_BLOCK LEFT_BEHIND "; wait", Then::WrapperTerminated, false, 143},
};

void PrintTo(const StragglerCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class BusBlockStraggler : public BusBlockTest, public ::testing::WithParamInterface<StragglerCase> {};

// While any process of a run lives, another run is given another block;
// the wrapper lets go only when none is left.
TEST_P(BusBlockStraggler, NoOtherRunGetsTheBlockWhileAProcessOfTheRunLives)
{
    const StragglerCase& c = GetParam();
    StartedRun first = StartRun(m_strDir, c.pszScript);
    ASSERT_GT(first.pid, 0);
    long lBlock = first.Number();
    pid_t straggler = static_cast<pid_t>(first.Number());
    ASSERT_GT(straggler, 0) << "block " << lBlock;
    m_vStragglers.push_back(straggler);
    if (c.eThen == Then::WrapperKilled) {
        kill(first.pid, SIGKILL);
    } else if (c.eThen == Then::WrapperTerminated) {
        kill(first.pid, SIGTERM);
    }
    // The command has ended or been cut off from the wrapper: the wrapper
    // has ended, or adopted what the command left.
    int iStatus = -1;
    bool bEnded = false, bAdopted = false;
    for (int n = 0; n < 60000 && !bEnded && !bAdopted; ++n) {
        bEnded = waitpid(first.pid, &iStatus, WNOHANG) == first.pid;
        bAdopted = c.eThen != Then::WrapperKilled && ParentOf(straggler) == first.pid;
        if (!bEnded && !bAdopted) {
            usleep(1000);
        }
    }
    ASSERT_TRUE(bEnded || bAdopted) << "the first run neither ended nor adopted " << straggler;

    bool bLived = Lives(straggler);
    StartedRun second = StartRun(m_strDir, SAY_BLOCK);
    long lSecond = second.Number();
    EXPECT_EQ(0, second.Wait());
    if (bLived && Lives(straggler)) {
        EXPECT_NE(lBlock, lSecond) << "a second run was given block " << lBlock << " while process " << straggler
                                   << " of the first lived";
    }

    if (c.bTestEndsIt) {
        kill(straggler, SIGKILL);
    }
    if (!bEnded) {
        iStatus = first.Wait();
    }
    if (c.iStatus >= 0) {
        EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == c.iStatus) << "status " << iStatus;
        EXPECT_FALSE(Lives(straggler)) << "process " << straggler << " of the run outlived its wrapper";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BusBlockStraggler, ::testing::ValuesIn(STRAGGLER_CASES),
                         [](const ::testing::TestParamInfo<StragglerCase>& i) { return std::string(i.param.pszName); });

// A test program takes the block BRIO_TEST_BUS_BLOCK names only when it
// holds it (through a descriptor of its run); else a block of its own.
struct ProgramCase {
    const char* pszName;
    Holder eHolder;  // of block 1, which the environment names
    bool bNamedBlock;
};

const ProgramCase PROGRAM_CASES[] = {
    {"UsesTheBlockItsRunHolds", Holder::Program, true},
    {"TakesItsOwnWhenAnotherHoldsTheNamedOne", Holder::Another, false},
};

void PrintTo(const ProgramCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class BusBlockProgram : public BusBlockTest, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(BusBlockProgram, TakesTheNamedBlockOnlyWhenItHoldsIt)
{
    const ProgramCase& c = GetParam();
    StartedRun another;
    if (c.eHolder == Holder::Program) {
        ASSERT_EQ(1u, Take(true));
    } else {
        another = StartRun(m_strDir, SAY_BLOCK "exec sleep 600 >/dev/null");
        ASSERT_EQ(1, another.Number());
    }
    // A new process of this program (this test process never took a block:
    // the child's is its first).
    int aiUp[2];
    ASSERT_EQ(0, pipe2(aiUp, O_CLOEXEC));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv(BUS_BLOCK_DIR_ENV, m_strDir.c_str(), 1);
        setenv(BUS_BLOCK_ENV, "1", 1);
        unsigned char byBlock = static_cast<unsigned char>(RunBusBlock());
        _exit(write(aiUp[1], &byBlock, 1) == 1 ? 0 : 1);
    }
    close(aiUp[1]);
    unsigned char byBlock = 0;
    EXPECT_EQ(1, read(aiUp[0], &byBlock, 1));
    close(aiUp[0]);
    int iStatus = 0;
    EXPECT_EQ(pid, waitpid(pid, &iStatus, 0));
    if (c.bNamedBlock) {
        EXPECT_EQ(1u, byBlock);
    } else {
        EXPECT_NE(1u, byBlock) << "the program used block 1, which another run holds";
    }
    if (another.pid > 0) {
        kill(another.pid, SIGTERM);
        another.Wait();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BusBlockProgram, ::testing::ValuesIn(PROGRAM_CASES),
                         [](const ::testing::TestParamInfo<ProgramCase>& i) { return std::string(i.param.pszName); });

// Whether block 1 of the folder is held (its lock as /proc/locks lists it).
bool BlockOneHeld(ino_t ino)
{
    FILE* pLocks = fopen("/proc/locks", "r");
    if (pLocks == nullptr) {
        return false;
    }
    bool bHeld = false;
    char sz[256];
    while (!bHeld && fgets(sz, sizeof(sz), pLocks) != nullptr) {
        const char* pColon = strrchr(sz, ':');
        bHeld = strstr(sz, "FLOCK") != nullptr && pColon != nullptr && strtoull(pColon + 1, nullptr, 10) == ino;
    }
    fclose(pLocks);
    return bHeld;
}

// A termination sent the moment the run has taken its block (before or
// while it starts its command) ends the run: the command never runs to
// its end.  Each round is judged by its own wrapper's status.
TEST_F(BusBlockTest, ATerminationAsTheRunTakesItsBlockIsNeverLost)
{
    close(TryBusBlock(1, m_strDir));  // the lock file, to know it by its inode
    struct stat st;
    ASSERT_EQ(0, stat(BusBlockLockPath(1, m_strDir).c_str(), &st));
    const int kRounds = 60;
    for (int i = 0; i < kRounds; ++i) {
        StartedRun run = StartRun(m_strDir, "exec sleep 10");
        ASSERT_GT(run.pid, 0);
        int iStatus = -1;
        bool bEnded = false;
        while (!bEnded && !BlockOneHeld(st.st_ino)) {
            bEnded = waitpid(run.pid, &iStatus, WNOHANG) == run.pid;
        }
        if (!bEnded) {
            kill(run.pid, SIGTERM);
            iStatus = run.Wait();
        }
        EXPECT_FALSE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0)
            << "round " << i << ": the termination was lost, the command ran to its end";
    }
}

TEST_F(BusBlockTest, OutsideAnyRunItTakesABlockForItsCommandAndPassesItsStatusOn)
{
    std::string strCommand = Env(nullptr) + " " + BRIO_TEST_BUSES + " run sh -c 'echo $BRIO_TEST_BUS_BLOCK; exit 3'";
    FILE* pOut = popen(strCommand.c_str(), "r");
    ASSERT_NE(nullptr, pOut);
    unsigned uBlock = 0;
    EXPECT_EQ(1, fscanf(pOut, "%u", &uBlock));
    int iStatus = pclose(pOut);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 3) << iStatus;
    EXPECT_EQ(FIRST_BUS_BLOCK, uBlock);
}

}  // namespace
