/* A program whose worker thread loads the shipped library, makes an SKF
 * call (which logs) and ends while the main thread unloads the library:
 *   unload_peer LIBRARY
 * The first mutex that the library's code takes in the worker once the
 * worker's own function has returned (in what runs at the thread's end) is
 * held back, as a preemption on a busy machine holds a thread in the middle
 * of that code, until the main thread has unloaded the library; so the
 * unload runs while the worker is inside the library's code, in every run.
 * The main thread waits for the worker's trail: once the hold has begun it
 * unloads the library, says "unloaded" or "still loaded", lets the worker
 * go on, waits for it and returns from main.  When instead the worker's end
 * ran without taking such a mutex (it shows that in a destructor of a
 * thread-specific value of this program's own, which runs after those of
 * the library), the case was not exercised: the program says "not
 * exercised" and ends with 3.  The program defines pthread_mutex_lock
 * itself (and exports it), so that the library's calls of it come here
 * first. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdatomic.h>
#include <stdio.h>

#include "skf/skf.h"

typedef int (*LockFn)(pthread_mutex_t *);
typedef ULONG (*EnumDevFn)(BOOL, LPSTR, ULONG *);

/* What the worker's end showed first. */
enum { TRAIL_NONE, TRAIL_HELD, TRAIL_ENDED };

static LockFn g_pfnLock = NULL;
static _Thread_local int t_bHoldLocks = 0;
static atomic_int g_nTrail = TRAIL_NONE;
static sem_t g_trailShown;
static sem_t g_unloaded;
static pthread_key_t g_endKey;
static const char *g_pszLibrary = NULL;
static void *g_pLibrary = NULL;
static void *g_pLibraryBase = NULL;

static void Wait(sem_t *pSem)
{
    while (sem_wait(pSem) != 0 && errno == EINTR) {}
}

static void ShowTrail(int nTrail)
{
    int nNone = TRAIL_NONE;
    if (atomic_compare_exchange_strong(&g_nTrail, &nNone, nTrail)) sem_post(&g_trailShown);
}

/* Whether pCaller is code of the library. */
static int InLibrary(void *pCaller)
{
    Dl_info info;
    return g_pLibraryBase != NULL && dladdr(pCaller, &info) != 0 && info.dli_fbase == g_pLibraryBase;
}

int pthread_mutex_lock(pthread_mutex_t *pMutex)
{
    if (t_bHoldLocks && InLibrary(__builtin_return_address(0))) {
        t_bHoldLocks = 0;
        ShowTrail(TRAIL_HELD);
        Wait(&g_unloaded);
    }
    return g_pfnLock(pMutex);
}

/* Runs after the library's destructors of the worker's thread-local data. */
static void WorkerEnded(void *pUnused)
{
    (void)pUnused;
    ShowTrail(TRAIL_ENDED);
}

static void *Worker(void *pUnused)
{
    EnumDevFn pfnEnumDev;
    ULONG ulSize = 0;
    (void)pUnused;
    pthread_setspecific(g_endKey, &g_endKey);
    g_pLibrary = dlopen(g_pszLibrary, RTLD_NOW | RTLD_LOCAL);
    if (g_pLibrary == NULL) return NULL;
    pfnEnumDev = (EnumDevFn)dlsym(g_pLibrary, "SKF_EnumDev");
    if (pfnEnumDev != NULL) {
        Dl_info info;
        if (dladdr((void *)pfnEnumDev, &info) != 0) g_pLibraryBase = info.dli_fbase;
        pfnEnumDev(TRUE, NULL, &ulSize);
    }
    t_bHoldLocks = 1;
    return NULL;
}

int main(int argc, char **argv)
{
    pthread_t worker;
    int nUnloaded;
    if (argc != 2) return 2;
    g_pszLibrary = argv[1];
    g_pfnLock = (LockFn)dlsym(RTLD_NEXT, "pthread_mutex_lock");
    if (g_pfnLock == NULL || sem_init(&g_trailShown, 0, 0) != 0 || sem_init(&g_unloaded, 0, 0) != 0 ||
        pthread_key_create(&g_endKey, WorkerEnded) != 0)
        return 1;
    if (pthread_create(&worker, NULL, Worker, NULL) != 0) return 1;
    Wait(&g_trailShown);
    if (atomic_load(&g_nTrail) != TRAIL_HELD) {
        pthread_join(worker, NULL);
        if (g_pLibrary == NULL) return 1;
        printf("not exercised\n");
        fflush(stdout);
        return 3;
    }
    if (dlclose(g_pLibrary) != 0) return 1;
    nUnloaded = dlopen(g_pszLibrary, RTLD_NOW | RTLD_NOLOAD) == NULL;
    sem_post(&g_unloaded);
    printf("%s\n", nUnloaded ? "unloaded" : "still loaded");
    fflush(stdout);
    pthread_join(worker, NULL);
    return 0;
}
