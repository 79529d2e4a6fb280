/* An application of the file model test: file_model_peer DEVICE connects to
 * the token DEVICE through skf.h, opens its application and
 * says "ready" (or "failed 0xCODE"); then it reads one call a line from its
 * standard input and answers each on a line of its own:
 *
 *   create NAME SIZE      ->  ret 0xCODE
 *   write NAME HEX        ->  ret 0xCODE      (the bytes at offset 0)
 *   delete NAME           ->  ret 0xCODE
 *   check                 ->  a new application object, then one line a
 *                             listed name, "file NAME info 0xCODE SIZE
 *                             read 0xCODE HEX", and "end N" (N names)
 *
 * The transport's pause between a command and its answer is left out (the
 * virtual token answers at once).  The test may kill the program at any
 * command, as a user may end an application. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "TransportPause.h"
#include "skf/DeviceObject.h"
#include "skf/skf.h"

static char APPLICATION[] = SKF_APPLICATION_NAME;

static std::vector<unsigned char> FromHex(const std::string &hex)
{
    std::vector<unsigned char> v(hex.size() / 2);
    for (size_t i = 0; i < v.size(); ++i) v[i] = (unsigned char)std::stoul(hex.substr(2 * i, 2), nullptr, 16);
    return v;
}

static std::string ToHex(const unsigned char *pb, size_t n)
{
    static const char DIGITS[] = "0123456789abcdef";
    std::string s(2 * n, '0');
    for (size_t i = 0; i < n; ++i) {
        s[2 * i] = DIGITS[pb[i] >> 4];
        s[2 * i + 1] = DIGITS[pb[i] & 15];
    }
    return s;
}

/* Every listed name with its size and content, as a new application
 * object finds them. */
static void Check(DEVHANDLE hDev, HAPPLICATION *phApp)
{
    if (*phApp != nullptr) SKF_CloseApplication(*phApp);
    *phApp = nullptr;
    ULONG ulRet = SKF_OpenApplication(hDev, APPLICATION, phApp);
    if (ulRet != 0) {
        printf("open 0x%08lx\nend 0\n", (unsigned long)ulRet);
        return;
    }
    ULONG ulSize = 0;
    ulRet = SKF_EnumFiles(*phApp, nullptr, &ulSize);
    std::vector<char> list(ulSize + 1, '\0');
    if (ulRet == 0 && ulSize != 0) ulRet = SKF_EnumFiles(*phApp, list.data(), &ulSize);
    if (ulRet != 0) {
        printf("list 0x%08lx\nend 0\n", (unsigned long)ulRet);
        return;
    }
    unsigned int ulNames = 0;
    for (const char *psz = list.data(); *psz != '\0'; psz += strlen(psz) + 1, ++ulNames) {
        FILEATTRIBUTE stInfo;
        memset(&stInfo, 0, sizeof(stInfo));
        ULONG ulInfo = SKF_GetFileInfo(*phApp, (LPSTR)psz, &stInfo);
        ULONG ulLen = 0;
        ULONG ulRead = SKF_ReadFile(*phApp, (LPSTR)psz, 0, 0xFFFFFFFFu, nullptr, &ulLen);
        std::vector<unsigned char> content(ulLen + 1);
        if (ulRead == 0) ulRead = SKF_ReadFile(*phApp, (LPSTR)psz, 0, 0xFFFFFFFFu, content.data(), &ulLen);
        printf("file %s info 0x%08lx %lu read 0x%08lx %s\n", psz, (unsigned long)ulInfo,
               (unsigned long)stInfo.FileSize, (unsigned long)ulRead,
               ulRead == 0 ? (ulLen == 0 ? "-" : ToHex(content.data(), ulLen).c_str()) : "-");
    }
    printf("end %u\n", ulNames);
}

int main(int argc, char **argv)
{
    if (argc != 2) return 2;
    transport_pause::Skip(true);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    DEVHANDLE hDev = nullptr;
    HAPPLICATION hApp = nullptr;
    ULONG ulRet = SKF_ConnectDev(argv[1], &hDev);
    if (ulRet == 0) ulRet = SKF_OpenApplication(hDev, APPLICATION, &hApp);
    if (ulRet != 0) {
        printf("failed 0x%08lx\n", (unsigned long)ulRet);
        return 3;
    }
    printf("ready\n");
    char szLine[2 * 1024 * 1024];
    while (fgets(szLine, sizeof(szLine), stdin) != nullptr) {
        char szVerb[16] = "", szName[80] = "";
        char *pszRest = nullptr;
        szLine[strcspn(szLine, "\n")] = '\0';
        if (sscanf(szLine, "%15s %79s", szVerb, szName) < 1) continue;
        pszRest = strchr(szLine, ' ');
        if (pszRest != nullptr) pszRest = strchr(pszRest + 1, ' ');
        std::string rest = pszRest != nullptr ? pszRest + 1 : "";
        if (strcmp(szVerb, "create") == 0) {
            ulRet = SKF_CreateFile(hApp, szName, (ULONG)strtoul(rest.c_str(), nullptr, 10), 0xFF, 0xFF);
        } else if (strcmp(szVerb, "write") == 0) {
            std::vector<unsigned char> data = FromHex(rest);
            unsigned char byEmpty = 0;
            ulRet = SKF_WriteFile(hApp, szName, 0, data.empty() ? &byEmpty : data.data(), (ULONG)data.size());
        } else if (strcmp(szVerb, "delete") == 0) {
            ulRet = SKF_DeleteFile(hApp, szName);
        } else if (strcmp(szVerb, "check") == 0) {
            Check(hDev, &hApp);
            continue;
        } else if (strcmp(szVerb, "quit") == 0) {
            break;
        } else {
            printf("unknown %s\n", szVerb);
            continue;
        }
        printf("ret 0x%08lx\n", (unsigned long)ulRet);
    }
    if (hApp != nullptr) SKF_CloseApplication(hApp);
    SKF_DisConnectDev(hDev);
    return 0;
}
