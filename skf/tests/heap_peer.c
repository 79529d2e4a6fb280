/* A program that loads and unloads the shipped library round after round:
 *   heap_peer LIBRARY ROUNDS [NAME]
 * Each round loads the library, lists the tokens (with NAME also connects
 * to the token NAME, asks it and disconnects) and unloads the library,
 * which must then be gone (else the program says "still loaded" and fails).
 * The heap's bytes in use are taken after a warm-up round (what the process
 * makes once, at its first load) and after each quarter of ROUNDS further
 * rounds; the program says "heap" and the five figures.  Under
 * AddressSanitizer, whose allocator malloc's figures do not see, it says
 * "heap unmeasured" instead, and LeakSanitizer's report at exit stands for
 * the figures.
 * malloc's figures are made exact: one arena, no chunk of its own mapping,
 * and no per-thread cache (its chunks count as in use), which only the
 * environment can turn off: the program runs itself again with it.
 * The dialog library and OpenSSL are linked in, as in an application that
 * has them loaded anyway: a library that the loader loads at run time and
 * then keeps (the toolkit, OpenSSL) costs the loader a few bytes of its own
 * at every unload of a library that needs it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "skf/skf.h"

#define TCACHE_OFF "glibc.malloc.tcache_count=0"
#define QUARTERS 4
#if defined(__SANITIZE_ADDRESS__)
#define HEAP_MEASURED 0
#else
#define HEAP_MEASURED 1
#endif

typedef ULONG (*EnumDevFn)(BOOL, LPSTR, ULONG *);
typedef ULONG (*ConnectDevFn)(LPSTR, DEVHANDLE *);
typedef ULONG (*GetDevInfoFn)(DEVHANDLE, DEVINFO *);
typedef ULONG (*DisConnectDevFn)(DEVHANDLE);

/* Runs the program again with the thread cache off, unless it is. */
static int TurnTheCacheOff(char **argv)
{
    const char *pszOld = getenv("GLIBC_TUNABLES");
    char szTunables[512];
    if (pszOld != NULL && strstr(pszOld, TCACHE_OFF) != NULL) return 0;
    snprintf(szTunables, sizeof(szTunables), "%s%s" TCACHE_OFF, pszOld != NULL ? pszOld : "",
             pszOld != NULL ? ":" : "");
    if (setenv("GLIBC_TUNABLES", szTunables, 1) != 0) return -1;
    execv("/proc/self/exe", argv);
    return -1;
}

/* One round; 0 when the library was used and is gone again. */
static int Round(const char *pszLibrary, char *pszName)
{
    void *pLibrary = dlopen(pszLibrary, RTLD_NOW | RTLD_LOCAL);
    EnumDevFn pfnEnumDev;
    ConnectDevFn pfnConnectDev;
    GetDevInfoFn pfnGetDevInfo;
    DisConnectDevFn pfnDisConnectDev;
    ULONG ulSize = 0;
    int nRet = 0;
    if (pLibrary == NULL) {
        printf("not loaded: %s\n", dlerror());
        return -1;
    }
    pfnEnumDev = (EnumDevFn)dlsym(pLibrary, "SKF_EnumDev");
    pfnConnectDev = (ConnectDevFn)dlsym(pLibrary, "SKF_ConnectDev");
    pfnGetDevInfo = (GetDevInfoFn)dlsym(pLibrary, "SKF_GetDevInfo");
    pfnDisConnectDev = (DisConnectDevFn)dlsym(pLibrary, "SKF_DisConnectDev");
    if (pfnEnumDev == NULL || pfnConnectDev == NULL || pfnGetDevInfo == NULL || pfnDisConnectDev == NULL ||
        pfnEnumDev(TRUE, NULL, &ulSize) != SAR_OK) {
        nRet = -1;
    } else if (pszName != NULL) {
        DEVHANDLE hDev = NULL;
        DEVINFO info;
        if (pfnConnectDev(pszName, &hDev) != SAR_OK) {
            nRet = -1;
        } else {
            if (pfnGetDevInfo(hDev, &info) != SAR_OK) nRet = -1;
            if (pfnDisConnectDev(hDev) != SAR_OK) nRet = -1;
        }
    }
    if (nRet != 0) printf("calls failed\n");
    if (dlclose(pLibrary) != 0) return -1;
    if (dlopen(pszLibrary, RTLD_NOW | RTLD_NOLOAD) != NULL) {
        printf("still loaded\n");
        return -1;
    }
    return nRet;
}

static size_t HeapInUse(void)
{
    return HEAP_MEASURED ? mallinfo2().uordblks : 0;
}

int main(int argc, char **argv)
{
    size_t aulHeap[QUARTERS + 1];
    long lRounds;
    int nQuarter;
    if (argc != 3 && argc != 4) return 2;
    lRounds = strtol(argv[2], NULL, 10);
    if (lRounds < QUARTERS || lRounds % QUARTERS != 0) return 2;
    if (HEAP_MEASURED && (TurnTheCacheOff(argv) != 0 || mallopt(M_ARENA_MAX, 1) == 0 ||
                          mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024) == 0))
        return 1;
    if (Round(argv[1], argc == 4 ? argv[3] : NULL) != 0) return 1;
    aulHeap[0] = HeapInUse();
    for (nQuarter = 1; nQuarter <= QUARTERS; ++nQuarter) {
        long lRound;
        for (lRound = 0; lRound < lRounds / QUARTERS; ++lRound)
            if (Round(argv[1], argc == 4 ? argv[3] : NULL) != 0) return 1;
        aulHeap[nQuarter] = HeapInUse();
    }
    if (HEAP_MEASURED) {
        printf("heap");
        for (nQuarter = 0; nQuarter <= QUARTERS; ++nQuarter) printf(" %zu", aulHeap[nQuarter]);
        printf("\n");
    } else {
        printf("heap unmeasured\n");
    }
    fflush(stdout);
    return 0;
}
