/* A program that loads and unloads the shipped library round after round:
 *   heap_peer LIBRARY ROUNDS [NAME [open]]
 * Each round loads the library, lists the tokens (with NAME also connects
 * to the token NAME, asks it and disconnects) and unloads the library,
 * which must then be gone (else the program says "still loaded" and fails).
 * With "open" the round leaves a handle of every kind open instead, for
 * the unload to close: the device, its application (user PIN verified),
 * the container "heap" (made with an SM2 key pair in the first round,
 * opened in the others), a digest with data in it, an SM4 key with an
 * encryption begun, a MAC over it, and an agreement begun with the
 * container's key.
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
typedef ULONG (*OpenApplicationFn)(DEVHANDLE, LPSTR, HAPPLICATION *);
typedef ULONG (*VerifyPINFn)(HAPPLICATION, ULONG, LPSTR, ULONG *);
typedef ULONG (*ContainerFn)(HAPPLICATION, LPSTR, HCONTAINER *);
typedef ULONG (*GenECCKeyPairFn)(HCONTAINER, ULONG, ECCPUBLICKEYBLOB *);
typedef ULONG (*DigestInitFn)(DEVHANDLE, ULONG, ECCPUBLICKEYBLOB *, BYTE *, ULONG, HANDLE *);
typedef ULONG (*DigestUpdateFn)(HANDLE, BYTE *, ULONG);
typedef ULONG (*SetSymmKeyFn)(DEVHANDLE, BYTE *, ULONG, HANDLE *);
typedef ULONG (*EncryptInitFn)(HANDLE, BLOCKCIPHERPARAM);
typedef ULONG (*MacInitFn)(HANDLE, BLOCKCIPHERPARAM *, HANDLE *);
typedef ULONG (*AgreementFn)(HCONTAINER, ULONG, ECCPUBLICKEYBLOB *, BYTE *, ULONG, HANDLE *);

/* The symbol NAME of the library, or NULL. */
#define FIND(pLibrary, type, name) ((type)dlsym(pLibrary, name))

/* Opens a handle of every kind on the token NAME and leaves them all
 * open; 0 when each was had. */
static int LeaveEveryKindOpen(void *pLibrary, char *pszName)
{
    ConnectDevFn pfnConnectDev = FIND(pLibrary, ConnectDevFn, "SKF_ConnectDev");
    OpenApplicationFn pfnOpenApplication = FIND(pLibrary, OpenApplicationFn, "SKF_OpenApplication");
    VerifyPINFn pfnVerifyPIN = FIND(pLibrary, VerifyPINFn, "SKF_VerifyPIN");
    ContainerFn pfnOpenContainer = FIND(pLibrary, ContainerFn, "SKF_OpenContainer");
    ContainerFn pfnCreateContainer = FIND(pLibrary, ContainerFn, "SKF_CreateContainer");
    GenECCKeyPairFn pfnGenECCKeyPair = FIND(pLibrary, GenECCKeyPairFn, "SKF_GenECCKeyPair");
    DigestInitFn pfnDigestInit = FIND(pLibrary, DigestInitFn, "SKF_DigestInit");
    DigestUpdateFn pfnDigestUpdate = FIND(pLibrary, DigestUpdateFn, "SKF_DigestUpdate");
    SetSymmKeyFn pfnSetSymmKey = FIND(pLibrary, SetSymmKeyFn, "SKF_SetSymmKey");
    EncryptInitFn pfnEncryptInit = FIND(pLibrary, EncryptInitFn, "SKF_EncryptInit");
    MacInitFn pfnMacInit = FIND(pLibrary, MacInitFn, "SKF_MacInit");
    AgreementFn pfnAgreement = FIND(pLibrary, AgreementFn, "SKF_GenerateAgreementDataWithECC");
    char szApp[] = "Tola", szPin[] = "12345678", szContainer[] = "heap";
    BYTE abKey[16] = {0x48, 0x65, 0x61, 0x70}, abData[32] = {0x44}, abId[] = "1234567812345678";
    DEVHANDLE hDev = NULL;
    HAPPLICATION hApp = NULL;
    HCONTAINER hContainer = NULL;
    HANDLE hDigest = NULL, hKey = NULL, hMac = NULL, hAgreement = NULL;
    ECCPUBLICKEYBLOB pub, temp;
    BLOCKCIPHERPARAM param;
    ULONG ulRetry = 0;
    memset(&param, 0, sizeof(param));
    if (pfnConnectDev == NULL || pfnOpenApplication == NULL || pfnVerifyPIN == NULL || pfnOpenContainer == NULL ||
        pfnCreateContainer == NULL || pfnGenECCKeyPair == NULL || pfnDigestInit == NULL || pfnDigestUpdate == NULL ||
        pfnSetSymmKey == NULL || pfnEncryptInit == NULL || pfnMacInit == NULL || pfnAgreement == NULL)
        return -1;
    if (pfnConnectDev(pszName, &hDev) != SAR_OK || pfnOpenApplication(hDev, szApp, &hApp) != SAR_OK ||
        pfnVerifyPIN(hApp, USER_TYPE, szPin, &ulRetry) != SAR_OK)
        return -1;
    if (pfnOpenContainer(hApp, szContainer, &hContainer) != SAR_OK &&
        (pfnCreateContainer(hApp, szContainer, &hContainer) != SAR_OK ||
         pfnGenECCKeyPair(hContainer, SGD_SM2_1, &pub) != SAR_OK))
        return -1;
    if (pfnDigestInit(hDev, SGD_SM3, NULL, NULL, 0, &hDigest) != SAR_OK ||
        pfnDigestUpdate(hDigest, abData, sizeof(abData)) != SAR_OK)
        return -1;
    if (pfnSetSymmKey(hDev, abKey, SGD_SM4_CBC, &hKey) != SAR_OK || pfnEncryptInit(hKey, param) != SAR_OK ||
        pfnMacInit(hKey, &param, &hMac) != SAR_OK)
        return -1;
    return pfnAgreement(hContainer, SGD_SM4_ECB, &temp, abId, sizeof(abId) - 1, &hAgreement) == SAR_OK ? 0 : -1;
}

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
static int Round(const char *pszLibrary, char *pszName, int bLeaveOpen)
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
    } else if (bLeaveOpen) {
        nRet = LeaveEveryKindOpen(pLibrary, pszName);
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
    char *pszName = argc >= 4 ? argv[3] : NULL;
    int bLeaveOpen = argc == 5 && strcmp(argv[4], "open") == 0;
    if (argc < 3 || argc > 5 || (argc == 5 && !bLeaveOpen)) return 2;
    lRounds = strtol(argv[2], NULL, 10);
    if (lRounds < QUARTERS || lRounds % QUARTERS != 0) return 2;
    if (HEAP_MEASURED && (TurnTheCacheOff(argv) != 0 || mallopt(M_ARENA_MAX, 1) == 0 ||
                          mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024) == 0))
        return 1;
    if (Round(argv[1], pszName, bLeaveOpen) != 0) return 1;
    aulHeap[0] = HeapInUse();
    for (nQuarter = 1; nQuarter <= QUARTERS; ++nQuarter) {
        long lRound;
        for (lRound = 0; lRound < lRounds / QUARTERS; ++lRound)
            if (Round(argv[1], pszName, bLeaveOpen) != 0) return 1;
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
