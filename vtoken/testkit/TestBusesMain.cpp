// brio-test-buses: holds a block of test buses for a whole test run.
//
//   brio-test-buses run COMMAND [ARG...]
//       takes a free block (waiting while every block is held), runs COMMAND
//       with BRIO_TEST_BUS_BLOCK naming it and holds the block until COMMAND
//       ends; exits with COMMAND's status.  Under a run that holds a block
//       already (BRIO_TEST_BUS_BLOCK set) it runs COMMAND in that block.
//   brio-test-buses bus N
//       prints the real bus of suite bus N in the block BRIO_TEST_BUS_BLOCK
//       names (for scripts run under `run`).
#include "vtoken/testkit/TestBuses.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int Usage()
{
    fprintf(stderr,
            "usage: brio-test-buses run COMMAND [ARG...]\n"
            "       brio-test-buses bus N\n");
    return 2;
}

volatile pid_t g_child = -1;

void Forward(int iSignal)
{
    if (g_child > 0) {
        kill(g_child, iSignal);
    }
}

int Run(char** argv)
{
    if (vtoken::BusBlockFromEnvironment() != 0) {
        execvp(argv[0], argv);
        fprintf(stderr, "brio-test-buses: cannot run %s: %s\n", argv[0], strerror(errno));
        return 127;
    }
    int fd = -1;
    unsigned uBlock = vtoken::TakeBusBlock(&fd);
    setenv(vtoken::BUS_BLOCK_ENV, std::to_string(uBlock).c_str(), 1);
    // The block stays held until the command has ended: an interrupt from
    // the terminal reaches the command's whole process group and this
    // process waits for it; a termination sent to this process alone is
    // passed on.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    signal(SIGTERM, Forward);
    signal(SIGHUP, Forward);
    g_child = fork();
    if (g_child < 0) {
        perror("brio-test-buses: fork");
        return 127;
    }
    if (g_child == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        execvp(argv[0], argv);
        fprintf(stderr, "brio-test-buses: cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    int iStatus = 0;
    while (waitpid(g_child, &iStatus, 0) < 0) {
        if (errno != EINTR) {
            perror("brio-test-buses: waitpid");
            return 127;
        }
    }
    close(fd);
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        if (argc >= 3 && strcmp(argv[1], "run") == 0) {
            return Run(argv + 2);
        }
        if (argc == 3 && strcmp(argv[1], "bus") == 0) {
            if (vtoken::BusBlockFromEnvironment() == 0) {
                fprintf(stderr, "brio-test-buses: %s is not set: run under `brio-test-buses run`\n",
                        vtoken::BUS_BLOCK_ENV);
                return 2;
            }
            char* pEnd = nullptr;
            unsigned long ul = strtoul(argv[2], &pEnd, 10);
            if (*argv[2] == '\0' || *pEnd != '\0' || ul >= vtoken::BUSES_PER_BLOCK) {
                return Usage();
            }
            printf("%u\n", vtoken::RunBus(static_cast<unsigned>(ul)));
            return 0;
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "brio-test-buses: %s\n", e.what());
        return 2;
    }
    return Usage();
}
