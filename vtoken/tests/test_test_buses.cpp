// Blocks of test buses: runs at the same time hold different blocks, a block
// is free again once its holder has ended, and brio-test-buses hands its
// block to the command it runs and maps a suite's bus into it.
#include "vtoken/testkit/TestBuses.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace vtoken;

namespace {

// Lock files in a folder of the test's own, so that no other run on the
// machine takes part in what these tests count.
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
        for (int fd : m_vFds) {
            close(fd);
        }
        for (unsigned uBlock = FIRST_BUS_BLOCK; uBlock <= LAST_BUS_BLOCK; ++uBlock) {
            unlink(BusBlockLockPath(uBlock, m_strDir).c_str());
        }
        rmdir(m_strDir.c_str());
    }
    unsigned Take()
    {
        int fd = -1;
        unsigned uBlock = TakeBusBlock(&fd, m_strDir);
        m_vFds.push_back(fd);
        return uBlock;
    }

    std::string m_strDir;
    std::vector<int> m_vFds;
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

struct ToolCase {
    const char* pszName;
    const char* pszEnv;      // the block in the environment, or "" for none
    const char* pszArgs;
    int iStatus;
    const char* pszOutput;   // nullptr: not checked
};

const ToolCase TOOL_CASES[] = {
    {"SuiteBusInBlock3", "3", "bus 30", 0, "126\n"},
    {"LastBusOfTheLastBlock", "7", "bus 31", 0, "255\n"},
    {"RunKeepsTheBlockItRunsIn", "3", "run printenv BRIO_TEST_BUS_BLOCK", 0, "3\n"},
    {"BusBeyondASuitesRange", "3", "bus 32", 2, ""},
    {"NoSuchBlock", "8", "bus 1", 2, ""},
    {"BusOutsideARun", "", "bus 1", 2, ""},
};

void PrintTo(const ToolCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class BusBlockTool : public ::testing::TestWithParam<ToolCase> {};

TEST_P(BusBlockTool, AnswersAsItsCaseSays)
{
    const ToolCase& c = GetParam();
    std::string strEnv = *c.pszEnv ? std::string("env BRIO_TEST_BUS_BLOCK=") + c.pszEnv : "env -u BRIO_TEST_BUS_BLOCK";
    std::string strCommand = strEnv + " " + BRIO_TEST_BUSES + " " + c.pszArgs + " 2>/dev/null";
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

TEST(BusBlockRun, OutsideAnyRunItTakesABlockForItsCommandAndPassesItsStatusOn)
{
    std::string strCommand = std::string("env -u BRIO_TEST_BUS_BLOCK ") + BRIO_TEST_BUSES +
                             " run sh -c 'echo $BRIO_TEST_BUS_BLOCK; exit 3'";
    FILE* pOut = popen(strCommand.c_str(), "r");
    ASSERT_NE(nullptr, pOut);
    unsigned uBlock = 0;
    EXPECT_EQ(1, fscanf(pOut, "%u", &uBlock));
    int iStatus = pclose(pOut);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 3) << iStatus;
    EXPECT_GE(uBlock, FIRST_BUS_BLOCK);
    EXPECT_LE(uBlock, LAST_BUS_BLOCK);
}

INSTANTIATE_TEST_SUITE_P(Cases, BusBlockTool, ::testing::ValuesIn(TOOL_CASES),
                         [](const ::testing::TestParamInfo<ToolCase>& i) { return std::string(i.param.pszName); });

}  // namespace
