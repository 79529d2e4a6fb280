// brio-vtoken: the virtual-token daemon and its command line.
//
//   brio-vtoken serve [--socket P] [--state DIR] [--keys DIR] [--parent PID]
//   brio-vtoken [--socket P] <command> ...     (see `brio-vtoken help`)
#include "vtoken/daemon/VtServer.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace vtoken;

namespace {

// Exit status when no daemon answers.
constexpr int kNoDaemon = 2;

const char kServeUsage[] = "usage: brio-vtoken serve [--socket PATH] [--state DIR] [--keys DIR] [--parent PID]\n";

// The usage on standard error, after what was wrong when it is given.
int Usage(const std::string& strWhy = "")
{
    if (!strWhy.empty()) {
        fprintf(stderr, "brio-vtoken: %s\n", strWhy.c_str());
    }
    fprintf(stderr, "%s       brio-vtoken [--socket PATH] COMMAND ARGS...   (brio-vtoken help lists them)\n",
            kServeUsage);
    return kVtUsageError;
}

// The default socket folder must be the user's own and private.
bool CheckDefaultFolder(const std::string& strSocket)
{
    std::string strDir = strSocket.substr(0, strSocket.rfind('/'));
    if (mkdir(strDir.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat st {};
    if (lstat(strDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
        fprintf(stderr, "brio-vtoken: %s is not a directory of this user\n", strDir.c_str());
        return false;
    }
    return (st.st_mode & 077) == 0 || chmod(strDir.c_str(), 0700) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string strSocket;
    size_t i = 0;
    if (i + 1 < args.size() && args[i] == "--socket") {
        strSocket = args[i + 1];
        i += 2;
    }
    if (i >= args.size()) {
        return Usage();
    }
    if (args[i] == "serve") {
        std::string strState = VtDefaultStateDir();
        const char* szKeys = std::getenv("BRIO_VTOKEN_KEYS");
        std::string strKeys = szKeys != nullptr && szKeys[0] != '\0' ? szKeys : VT_PRODUCT_KEYS_DIR;
        std::string strParent;
        for (size_t j = i + 1; j < args.size(); j += 2) {
            std::string* pValue = args[j] == "--socket" ? &strSocket
                                  : args[j] == "--state" ? &strState
                                  : args[j] == "--keys"  ? &strKeys
                                  : args[j] == "--parent" ? &strParent
                                                         : nullptr;
            if (pValue == nullptr) {
                return Usage(VtUnknownArgument("serve", args[j]));
            }
            if (j + 1 >= args.size()) {
                return Usage("serve: " + args[j] + " needs a value");
            }
            *pValue = args[j + 1];
        }
        if (strSocket.empty()) {
            strSocket = VtDefaultSocketPath();
            if (std::getenv("BRIO_VTOKEN_SOCKET") == nullptr && !CheckDefaultFolder(strSocket)) {
                return 1;
            }
        }
        // A daemon that a test started ends with the test, however the
        // test ends: it would otherwise hold the test's bus and its output.
        pid_t iParent = 0;
        if (!strParent.empty()) {
            char* pEnd = nullptr;
            long lParent = std::strtol(strParent.c_str(), &pEnd, 10);
            if (*pEnd != '\0' || lParent <= 1 || lParent > INT32_MAX) {
                return Usage("serve: --parent needs a process number");
            }
            iParent = static_cast<pid_t>(lParent);
            if (getppid() != iParent) {
                return 0;
            }
        }
        CVtServer server(strSocket, strState, strKeys);
        return server.Run(iParent);
    }
    // Help needs no daemon.
    if (args.size() == i + 1 && (args[i] == "help" || args[i] == "--help")) {
        printf("%s       brio-vtoken [--socket PATH] COMMAND ARGS...\n%s", kServeUsage, VtCommandUsage());
        return 0;
    }
    if (strSocket.empty()) {
        strSocket = VtDefaultSocketPath();
    }
    std::vector<std::string> vCommand(args.begin() + static_cast<long>(i), args.end());
    std::string strText;
    int iCode = VtControl(strSocket, vCommand, strText);
    // A daemon started just before (`serve &`) may not listen yet.
    for (int iTry = 0; iCode < 0 && iTry < 20 && access(strSocket.c_str(), F_OK) != 0; ++iTry) {
        usleep(100000);
        iCode = VtControl(strSocket, vCommand, strText);
    }
    fputs(strText.c_str(), iCode == 0 ? stdout : stderr);
    if (iCode < 0) {
        fputc('\n', stderr);
        return kNoDaemon;
    }
    return iCode == 0 || iCode == kVtUsageError ? iCode : 1;
}
