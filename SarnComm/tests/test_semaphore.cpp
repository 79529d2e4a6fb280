/* The command semaphore's creation when processes start together: only the
 * creator gives it its first value, so no late starter hands out a second
 * holder; a creator that ends or stops between the creation and that value
 * holds nobody up for longer than the wait for it; a set removed under a
 * waiter is opened again by its key; the load never waits for a set's first
 * value, the first command does.  Runs on private keys, never on the
 * system's command semaphore. */
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "SarnComm/SarnUnit.h"
#include "log/ResultCodes.h"

namespace {

/* A key of this process's own, one per test (iTest below 16). */
int PrivateKey(int iTest) { return 0x287E0000 | ((getpid() & 0xFFF) << 4) | iTest; }

void RemoveSet(int iKey)
{
    int iOld = semget(iKey, 1, 0666);
    if (iOld >= 0) semctl(iOld, 0, IPC_RMID);
}

/* How long the tests let a set go without its first value. */
const unsigned int READY_WAIT_MS = 200;
const unsigned int TAKE_TIMEOUT_MS = 10000;

/* What a participant process reports by its exit status. */
enum Outcome { TOOK_IT = 0, OVERLAPPED = 1, NOT_TAKEN = 2 };

/* In a child: takes the semaphore of iKey, holds it 20 ms with the mark
 * file made exclusively (another holder's mark there is an overlap), gives
 * it back and ends with the outcome. */
[[noreturn]] void Participate(int iKey, const std::string &strMark, unsigned int ulReadyWaitMs = READY_WAIT_MS)
{
    std::atomic<int> iSem{-1};
    int iTaken = -1;
    if (SarnTakeSemaphore(iSem, iKey, ulReadyWaitMs, TAKE_TIMEOUT_MS, &iTaken) != 0) _exit(NOT_TAKEN);
    int fd = open(strMark.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    usleep(20000);
    if (fd >= 0) {
        close(fd);
        unlink(strMark.c_str());
    }
    SarnGiveSemaphore(iTaken);
    _exit(fd >= 0 ? TOOK_IT : OVERLAPPED);
}

/* The creator's stop between the creation of the set and its first value. */
void StopHere(int)
{
    g_pfnSemaphoreCreated = nullptr;
    raise(SIGSTOP);
}

/* In a child: one byte on this pipe when it begins to wait for a set's
 * first value. */
int g_fdWaitReport = -1;
void ReportFirstValueWait(int)
{
    g_pfnFirstValueWait = nullptr;
    if (write(g_fdWaitReport, "w", 1) != 1) _exit(NOT_TAKEN);
}

/* Reads nBytes reports from fd; false when its writers end first. */
bool ReadReports(int fd, int nBytes)
{
    char ch;
    for (int i = 0; i < nBytes; ++i) {
        ssize_t nRead;
        do {
            nRead = read(fd, &ch, 1);
        } while (nRead < 0 && errno == EINTR);
        if (nRead != 1) return false;
    }
    return true;
}

/* The children of one round; those not reaped by ExitCode are killed and
 * reaped when it ends (a stopped creator among them). */
class CChildren {
public:
    ~CChildren()
    {
        for (pid_t pid : m_pids) {
            if (pid <= 0) continue;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t &Add(pid_t pid)
    {
        m_pids.push_back(pid);
        return m_pids.back();
    }
    /* The exit code of a child (reaped), -1 when it did not end normally. */
    static int ExitCode(pid_t &pid)
    {
        int nStatus = 0;
        pid_t waited = waitpid(pid, &nStatus, 0);
        pid = -1;
        return waited > 0 && WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    }

private:
    std::deque<pid_t> m_pids;  /* a deque: Add's references stay valid */
};

/* A set of iKey as its creator leaves it when it ends between the creation
 * and its first value: no operation, value 0. */
int MakeSetNeverGivenItsValue(int iKey)
{
    RemoveSet(iKey);
    return semget(iKey, 1, 0666 | IPC_CREAT | IPC_EXCL);
}

bool StillNeverGivenItsValue(int iKey, int iSet)
{
    struct semid_ds stDs;
    return semget(iKey, 1, 0666) == iSet && semctl(iSet, 0, IPC_STAT, &stDs) == 0 && stDs.sem_otime == 0 &&
           semctl(iSet, 0, GETVAL) == 0;
}

std::atomic<int> g_nFirstValueWaits{0};
void CountFirstValueWait(int) { g_nFirstValueWaits++; }

/* What the load and the first command after it did beside a set never
 * given its value. */
struct LoadTrail {
    int nLoadWaits;       /* waits for a first value the load began */
    int iLoaded;          /* the id the load kept */
    bool bSetAsLeft;      /* after the load: the same set, still without a value */
    unsigned int ulTake;  /* the first command's take */
    int iTaken;
};

/* The unit's open of iKey at load, then a command's take of the id it
 * kept. */
LoadTrail LoadThenTake(int iKey, int iSet, unsigned int ulReadyWaitMs, unsigned int ulTimeoutMs)
{
    LoadTrail trail{};
    g_nFirstValueWaits = 0;
    g_pfnFirstValueWait = CountFirstValueWait;
    trail.iLoaded = SarnOpenSemaphoreAtLoad(iKey);
    g_pfnFirstValueWait = nullptr;
    trail.nLoadWaits = g_nFirstValueWaits.load();
    trail.bSetAsLeft = StillNeverGivenItsValue(iKey, iSet);
    std::atomic<int> iSem{trail.iLoaded};
    trail.iTaken = -1;
    trail.ulTake = SarnTakeSemaphore(iSem, iKey, ulReadyWaitMs, ulTimeoutMs, &trail.iTaken);
    return trail;
}

void ExpectTheLoadLeftTheSetAlone(const LoadTrail &trail)
{
    EXPECT_EQ(0, trail.nLoadWaits) << "the load waited for the set's first value";
    EXPECT_EQ(-1, trail.iLoaded) << "the load kept a set without a value, or one it made anew";
    EXPECT_TRUE(trail.bSetAsLeft) << "the load removed the set or gave it a value";
}

}  // namespace

TEST(CommandSemaphore, StartersTogetherNeverYieldTwoHolders)
{
    const int iKey = PrivateKey(0);
    for (int round = 0; round < 200; ++round) {
        RemoveSet(iKey);
        std::atomic<int> holders{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> starters;
        for (int i = 0; i < 6; ++i) {
            starters.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                int iSem = SarnOpenSemaphore(iKey);
                struct sembuf stTake = {0, -1, IPC_NOWAIT};
                if (iSem >= 0 && semop(iSem, &stTake, 1) == 0) holders++;
            });
        }
        go = true;
        for (std::thread &t : starters) t.join();
        ASSERT_LE(holders.load(), 1) << "round " << round;
        int iSem = semget(iKey, 1, 0666);
        ASSERT_GE(iSem, 0);
        EXPECT_EQ(holders.load() == 1 ? 0 : 1, semctl(iSem, 0, GETVAL));
        semctl(iSem, 0, IPC_RMID);
    }
    RemoveSet(iKey);
}

/* A creator stopped between the creation of the set (born with 0, i.e.
 * taken) and its first value: the window exists.  Killed there, or resumed
 * once the four others have all begun to wait for that value (each reports
 * it) or only once they are done: the four, started together, and a
 * resumed creator all get the semaphore, one at a time, and it is left
 * free (1).  The set they took shows the round's course: the creator's own
 * when it was resumed while they waited (their wait for the value outlasts
 * the resume), a new one when they found it never given its value. */
TEST(CommandSemaphore, ACreatorStoppedBeforeItsFirstValueHoldsNobodyUp)
{
    enum class Creator { Killed, ResumedWhileOthersWait, ResumedAfterwards };
    struct {
        const char *pszName;
        Creator eCreator;
        unsigned int ulReadyWaitMs;  /* the others' wait for the first value */
    } cases[] = {{"killed", Creator::Killed, READY_WAIT_MS},
                 {"resumed while the others wait", Creator::ResumedWhileOthersWait, TAKE_TIMEOUT_MS / 2},
                 {"resumed once the others are done", Creator::ResumedAfterwards, READY_WAIT_MS}};
    const int iKey = PrivateKey(1);
    const std::string strMark = ::testing::TempDir() + "semaphore_mark_" + std::to_string(getpid());
    for (const auto &c : cases) {
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(std::string(c.pszName) + ", round " + std::to_string(round));
            RemoveSet(iKey);
            unlink(strMark.c_str());
            CChildren children;
            pid_t &creator = children.Add(fork());
            ASSERT_GE(creator, 0);
            if (creator == 0) {
                g_pfnSemaphoreCreated = StopHere;
                Participate(iKey, strMark);
            }
            int nStatus = 0;
            ASSERT_EQ(creator, waitpid(creator, &nStatus, WUNTRACED));
            ASSERT_TRUE(WIFSTOPPED(nStatus));
            const int iCreators = semget(iKey, 1, 0666);
            ASSERT_GE(iCreators, 0);
            struct semid_ds stDs;
            ASSERT_EQ(0, semctl(iCreators, 0, IPC_STAT, &stDs));
            EXPECT_EQ(0, stDs.sem_otime);
            EXPECT_EQ(0, semctl(iCreators, 0, GETVAL)) << "the set is taken while its creator is stopped";
            if (c.eCreator == Creator::Killed) {
                kill(creator, SIGKILL);
                EXPECT_EQ(-1, CChildren::ExitCode(creator));
            }

            int go[2];
            int waiting[2];
            ASSERT_EQ(0, pipe(go));
            ASSERT_EQ(0, pipe(waiting));
            const int nOthers = 4;
            std::vector<pid_t *> others;
            for (int i = 0; i < nOthers; ++i) {
                pid_t &pid = children.Add(fork());
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                    close(go[1]);
                    close(waiting[0]);
                    char ch;
                    while (read(go[0], &ch, 1) > 0) {
                    }
                    if (c.eCreator == Creator::ResumedWhileOthersWait) {
                        g_fdWaitReport = waiting[1];
                        g_pfnFirstValueWait = ReportFirstValueWait;
                    }
                    Participate(iKey, strMark, c.ulReadyWaitMs);
                }
                others.push_back(&pid);
            }
            close(go[0]);
            close(go[1]);
            close(waiting[1]);
            if (c.eCreator == Creator::ResumedWhileOthersWait) {
                EXPECT_TRUE(ReadReports(waiting[0], nOthers)) << "not all others waited for the first value";
                kill(creator, SIGCONT);
            }
            close(waiting[0]);
            for (pid_t *pPid : others) {
                EXPECT_EQ(TOOK_IT, CChildren::ExitCode(*pPid));
            }
            if (c.eCreator == Creator::ResumedAfterwards) kill(creator, SIGCONT);
            if (c.eCreator != Creator::Killed) {
                EXPECT_EQ(TOOK_IT, CChildren::ExitCode(creator));
            }

            int iSem = semget(iKey, 1, 0666);
            ASSERT_GE(iSem, 0);
            if (c.eCreator == Creator::ResumedWhileOthersWait) {
                EXPECT_EQ(iCreators, iSem) << "the others gave up on the set before its creator was resumed";
            } else {
                EXPECT_NE(iCreators, iSem) << "the set never given its value is still there";
            }
            EXPECT_EQ(1, semctl(iSem, 0, GETVAL));
            EXPECT_EQ(0, semctl(iSem, 0, GETNCNT));
        }
    }
    RemoveSet(iKey);
}

/* A set removed while a thread waits in it (as ipcrm would, or a waiter
 * that took it for one never given its value): the waiter opens the set of
 * the key again, stores its id for the other threads and takes it within
 * its time-out; the holder of the old set gives back to that one only. */
TEST(CommandSemaphore, AWaiterOnARemovedSetTakesTheSetOfTheKey)
{
    const int iKey = PrivateKey(2);
    RemoveSet(iKey);
    std::atomic<int> iSem{-1};
    int iHeld = -1;
    ASSERT_EQ(0u, SarnTakeSemaphore(iSem, iKey, READY_WAIT_MS, TAKE_TIMEOUT_MS, &iHeld));
    std::atomic<unsigned int> ulWaiter{0xFFFFFFFF};
    int iWaiterTook = -1;
    std::thread waiter([&] { ulWaiter = SarnTakeSemaphore(iSem, iKey, READY_WAIT_MS, TAKE_TIMEOUT_MS, &iWaiterTook); });
    /* Until the waiter waits in the set, or its take has ended otherwise. */
    while (semctl(iHeld, 0, GETNCNT) != 1 && ulWaiter.load() == 0xFFFFFFFF) usleep(1000);
    EXPECT_EQ(1, semctl(iHeld, 0, GETNCNT)) << "the waiter does not wait in the set";
    ASSERT_EQ(0, semctl(iHeld, 0, IPC_RMID));
    waiter.join();
    EXPECT_EQ(0u, ulWaiter.load());
    int iNow = semget(iKey, 1, 0666);
    EXPECT_EQ(iNow, iWaiterTook);
    EXPECT_EQ(iNow, iSem.load());
    SarnGiveSemaphore(iHeld);
    EXPECT_EQ(0, semctl(iNow, 0, GETVAL)) << "the old holder's release reached the new set";
    SarnGiveSemaphore(iWaiterTook);
    EXPECT_EQ(1, semctl(iNow, 0, GETVAL));
    RemoveSet(iKey);
}

/* At load, beside a set of the key that never got its first value (its
 * creator ended between the creation and its first operation), the unit
 * neither waits for that value nor removes the set: it keeps no id, and
 * the first command deals with the set within its own deadline.  When the
 * wait for the value ends first, the command makes the set anew and takes
 * it; when its deadline comes first, it answers ERR_LOCK_TIMEOUT and leaves
 * the set to a later command. */
TEST(CommandSemaphore, TheLoadNeverWaitsForAFirstValueAndTheFirstCommandDealsWithIt)
{
    struct {
        const char *pszName;
        unsigned int ulReadyWaitMs;
        unsigned int ulTimeoutMs;
        bool bMadeAnew;
    } cases[] = {{"the wait for the value ends first", READY_WAIT_MS, TAKE_TIMEOUT_MS, true},
                 {"the command's deadline comes first", TAKE_TIMEOUT_MS, 2 * READY_WAIT_MS, false}};
    const int iKey = PrivateKey(3);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pszName);
        int iSet = MakeSetNeverGivenItsValue(iKey);
        ASSERT_GE(iSet, 0);
        LoadTrail trail = LoadThenTake(iKey, iSet, c.ulReadyWaitMs, c.ulTimeoutMs);
        ExpectTheLoadLeftTheSetAlone(trail);
        if (c.bMadeAnew) {
            EXPECT_EQ(0u, trail.ulTake);
            int iNow = semget(iKey, 1, 0666);
            EXPECT_NE(iSet, iNow) << "the set never given its value is still there";
            EXPECT_EQ(iNow, trail.iTaken);
            EXPECT_EQ(0, semctl(iNow, 0, GETVAL)) << "the command does not hold the set it took";
            SarnGiveSemaphore(trail.iTaken);
            EXPECT_EQ(1, semctl(iNow, 0, GETVAL));
        } else {
            EXPECT_EQ(ERR_LOCK_TIMEOUT, trail.ulTake);
            EXPECT_TRUE(StillNeverGivenItsValue(iKey, iSet)) << "removed before the wait for its value ended";
        }
    }
    RemoveSet(iKey);
}

/* Another user's set never given its value cannot be removed: a process
 * that loads beside it starts at once, and its first command answers
 * ERR_LOCK_TIMEOUT within its own deadline.  Needs root, to leave the set
 * to a process of another user. */
TEST(CommandSemaphore, AnotherUsersSetNeverGivenItsValueCostsTheFirstCommandNotTheLoad)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process of another user";
    const uid_t NOBODY = 65534;
    const int iKey = PrivateKey(4);
    int iSet = MakeSetNeverGivenItsValue(iKey);
    ASSERT_GE(iSet, 0);
    int trailPipe[2];
    ASSERT_EQ(0, pipe(trailPipe));
    CChildren children;
    pid_t &other = children.Add(fork());
    ASSERT_GE(other, 0);
    if (other == 0) {
        close(trailPipe[0]);
        if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(1);
        LoadTrail trail = LoadThenTake(iKey, iSet, READY_WAIT_MS, 5 * READY_WAIT_MS);
        _exit(write(trailPipe[1], &trail, sizeof(trail)) == (ssize_t)sizeof(trail) ? 0 : 1);
    }
    close(trailPipe[1]);
    LoadTrail trail{};
    ssize_t nRead = read(trailPipe[0], &trail, sizeof(trail));
    close(trailPipe[0]);
    ASSERT_EQ(0, CChildren::ExitCode(other));
    ASSERT_EQ((ssize_t)sizeof(trail), nRead);
    ExpectTheLoadLeftTheSetAlone(trail);
    EXPECT_EQ(ERR_LOCK_TIMEOUT, trail.ulTake);
    /* The timed-out wait may have stamped the set's operation time. */
    EXPECT_EQ(iSet, semget(iKey, 1, 0666));
    EXPECT_EQ(0, semctl(iSet, 0, GETVAL));
    RemoveSet(iKey);
}
