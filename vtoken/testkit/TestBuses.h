// Bus numbers of one test run.
//
// The middleware keeps each device's lock, key-slot word and file-layer
// change counter in a segment that every process on the machine shares,
// keyed by the device's bus and address.  Two test runs whose tokens stood
// on the same bus and address (two build folders, two CI jobs on one
// runner) would take each other's device lock and read each other's
// changes.  So each run holds a block of buses of its own for its whole
// length, and the suites name only their own bus (1 to 31), which the
// functions below turn into the run's real bus.
//
// A block is held by an flock on its file in /tmp (or BRIO_TEST_BUS_DIR).
// The lock's descriptor is inherited by every process the holder starts, so
// the block stays held while any process of the run lives, in whatever
// order they end.  `brio-test-buses run COMMAND` (what `make test`, `make
// test-sanitize` and the demo scripts use) takes a free block, or waits for
// one, and hands it to COMMAND and every process under it in
// BRIO_TEST_BUS_BLOCK.  A block named there is used only by a process that
// holds it through such a descriptor; a variable without one (left from
// another run, or handed on by hand) names nothing of this run's.  A test
// program started without a block of its run takes one for itself at its
// first use of a bus and keeps it until it and the processes it started
// have ended.
//
// Header only: scripted tests that never start a daemon name device mutexes
// through it too.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vtoken {

// A suite's bus is 1 to BUSES_PER_BLOCK - 1; block B holds the real buses
// B * BUSES_PER_BLOCK + 1 to B * BUSES_PER_BLOCK + 31.  Block 0 (buses 1 to
// 31) is left to tokens made by hand (`brio-vtoken init` puts them on bus 1),
// so runs take blocks 1 to LAST_BUS_BLOCK (up to bus 255).
constexpr unsigned BUSES_PER_BLOCK = 32;
constexpr unsigned FIRST_BUS_BLOCK = 1;
constexpr unsigned LAST_BUS_BLOCK = 7;
constexpr const char* BUS_BLOCK_ENV = "BRIO_TEST_BUS_BLOCK";
// Where the blocks' lock files are: one folder for every user of the
// machine, since the segments are the machine's.  BRIO_TEST_BUS_DIR names
// another one: the tests of the blocks themselves count blocks in a folder
// of their own, where no other run on the machine takes part.
constexpr const char* BUS_BLOCK_DIR = "/tmp";
constexpr const char* BUS_BLOCK_DIR_ENV = "BRIO_TEST_BUS_DIR";

// A process's state letter and parent from /proc; false when it is gone.
inline bool ReadProcStat(pid_t pid, char* pcState, int* piParent)
{
    FILE* pStat = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (pStat == nullptr) {
        return false;
    }
    char sz[512];
    size_t n = fread(sz, 1, sizeof(sz) - 1, pStat);
    fclose(pStat);
    sz[n] = '\0';
    // "pid (name) state ppid ...": the name may hold anything but ends at
    // the last parenthesis.
    const char* pClose = strrchr(sz, ')');
    return pClose != nullptr && sscanf(pClose + 1, " %c %d", pcState, piParent) == 2;
}

inline std::string BusBlockDir()
{
    const char* psz = getenv(BUS_BLOCK_DIR_ENV);
    return psz != nullptr && *psz != '\0' ? psz : BUS_BLOCK_DIR;
}

inline std::string BusBlockLockPath(unsigned uBlock, const std::string& strDir)
{
    return strDir + "/brio-test-buses-" + std::to_string(uBlock) + ".lock";
}

// The block BRIO_TEST_BUS_BLOCK names, 0 when it is not set; throws on a
// value that names no block.
inline unsigned BusBlockFromEnvironment()
{
    const char* psz = getenv(BUS_BLOCK_ENV);
    if (psz == nullptr || *psz == '\0') {
        return 0;
    }
    char* pEnd = nullptr;
    unsigned long ul = strtoul(psz, &pEnd, 10);
    if (*pEnd != '\0' || ul < FIRST_BUS_BLOCK || ul > LAST_BUS_BLOCK) {
        throw std::runtime_error(std::string(BUS_BLOCK_ENV) + "=" + psz + " names no block of test buses (" +
                                 std::to_string(FIRST_BUS_BLOCK) + " to " + std::to_string(LAST_BUS_BLOCK) + ")");
    }
    return static_cast<unsigned>(ul);
}

// Tries to take the block; its lock's descriptor, or -1 when another
// process holds it or its file cannot be opened.  The descriptor is not
// closed on exec: every process started under the holder shares the lock.
inline int TryBusBlock(unsigned uBlock, const std::string& strDir = BusBlockDir())
{
    std::string strPath = BusBlockLockPath(uBlock, strDir);
    // The file may belong to another user's run: it is opened without
    // O_CREAT first, which a sticky /tmp allows, and read-only, which is all
    // flock needs.
    int fd = open(strPath.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        fd = open(strPath.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            fchmod(fd, 0644);
        } else if (errno == EEXIST) {
            fd = open(strPath.c_str(), O_RDONLY | O_NOFOLLOW);
        }
    }
    if (fd < 0) {
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The pause between two looks for a free block; false gives the wait up.
inline bool PauseBetweenLooks()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return true;
}

// Takes the first free block, waiting while every block is held; returns
// the block and its lock's descriptor in *pFd (the block is held while that
// descriptor, or one inherited from it, is open).  pfnPause waits between
// two looks; when it gives the wait up, 0 is returned.
inline unsigned TakeBusBlock(int* pFd, const std::string& strDir = BusBlockDir(),
                             bool (*pfnPause)() = PauseBetweenLooks)
{
    bool bSaid = false;
    for (;;) {
        for (unsigned uBlock = FIRST_BUS_BLOCK; uBlock <= LAST_BUS_BLOCK; ++uBlock) {
            int fd = TryBusBlock(uBlock, strDir);
            if (fd >= 0) {
                *pFd = fd;
                return uBlock;
            }
        }
        if (!bSaid) {
            fprintf(stderr, "test buses: every block (%s) is held by another run; waiting\n",
                    BusBlockLockPath(FIRST_BUS_BLOCK, strDir).c_str());
            bSaid = true;
        }
        if (!pfnPause()) {
            return 0;
        }
    }
}

// The descriptor through which this process holds the block: one of its
// descriptors on the block's lock file (inherited from the run that took
// the block, or its own) that holds the lock; -1 when none does.  A
// descriptor on the file whose lock nobody holds takes it.
inline int HeldBusBlockFd(unsigned uBlock, const std::string& strDir = BusBlockDir())
{
    struct stat stLock;
    if (stat(BusBlockLockPath(uBlock, strDir).c_str(), &stLock) != 0) {
        return -1;
    }
    DIR* pDir = opendir("/proc/self/fd");
    if (pDir == nullptr) {
        return -1;
    }
    int fdHeld = -1;
    while (struct dirent* pEntry = readdir(pDir)) {
        char* pEnd = nullptr;
        long l = strtol(pEntry->d_name, &pEnd, 10);
        if (pEnd == pEntry->d_name || *pEnd != '\0' || l == dirfd(pDir)) {
            continue;
        }
        int fd = static_cast<int>(l);
        struct stat st;
        // flock on the description that holds the lock already changes
        // nothing; on another one it fails while the holder lives.
        if (fstat(fd, &st) == 0 && st.st_dev == stLock.st_dev && st.st_ino == stLock.st_ino &&
            flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fdHeld = fd;
            break;
        }
    }
    closedir(pDir);
    return fdHeld;
}

// What a process says when BRIO_TEST_BUS_BLOCK names a block it does not
// hold, before it takes one of its own.
inline void SayBusBlockNotHeld(unsigned uNamed)
{
    fprintf(stderr, "test buses: %s=%u names a block this process does not hold (left from another run?); "
            "taking one of its own\n", BUS_BLOCK_ENV, uNamed);
}

// This run's block: the one in BRIO_TEST_BUS_BLOCK when this process holds
// it, else one taken for this process at the first call and held until it
// and every process it starts have ended (and then put in
// BRIO_TEST_BUS_BLOCK for the processes it starts).
inline unsigned RunBusBlock()
{
    static const unsigned s_uBlock = [] {
        unsigned uBlock = BusBlockFromEnvironment();
        if (uBlock != 0 && HeldBusBlockFd(uBlock) >= 0) {
            return uBlock;
        }
        if (uBlock != 0) {
            SayBusBlockNotHeld(uBlock);
        }
        int fd = -1;
        uBlock = TakeBusBlock(&fd);  // fd stays open for the process's length
        setenv(BUS_BLOCK_ENV, std::to_string(uBlock).c_str(), 1);
        return uBlock;
    }();
    return s_uBlock;
}

// The run's real bus for a suite's bus (1 to 31).
inline unsigned RunBus(unsigned uSuiteBus)
{
    if (uSuiteBus == 0 || uSuiteBus >= BUSES_PER_BLOCK) {
        throw std::invalid_argument("test bus " + std::to_string(uSuiteBus) + " is not 1 to " +
                                    std::to_string(BUSES_PER_BLOCK - 1));
    }
    return RunBusBlock() * BUSES_PER_BLOCK + uSuiteBus;
}

// The name the middleware lists for the token at a suite's bus and address.
inline std::string RunDeviceName(unsigned uSuiteBus, unsigned uAddress)
{
    char sz[32];
    snprintf(sz, sizeof(sz), "Mirel&pid_f00d&bus_%03u&addr_%03u", RunBus(uSuiteBus), uAddress);
    return sz;
}

// The device identifier of that token: the key of its device-lock segment.
inline unsigned RunDeviceId(unsigned uSuiteBus, unsigned uAddress)
{
    return 0xF00Du << 16 | RunBus(uSuiteBus) << 8 | uAddress;
}

}  // namespace vtoken
