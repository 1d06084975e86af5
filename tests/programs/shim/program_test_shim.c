/*
 * Preloaded into a demo process by the program tests, to reach moments that no platform fault can:
 * - SHIM_FAIL_WORKER_START=1 fails every pthread_create made from the program's own code (its
 *   worker; the platform's threads start from the platform library);
 * - SHIM_SIGINT_BEFORE=CALL raises SIGINT on the calling thread just before the program's first call
 *   of the platform operation CALL, one of those wrapped below (set-up and teardown steps); with
 *   SHIM_SIGINTS=2 it raises it twice. SHIM_SIGINT_BEFORE_BIND=1 is SHIM_SIGINT_BEFORE=QM_MPI_SYS_Bind;
 * - SHIM_SIGINT_AT_EXIT=1 raises SIGINT as the process exits, once main has returned.
 */
#define _GNU_SOURCE
#include <kestrum/kestrum.h>

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

typedef int (*pthread_create_fn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

/* The first object of the link map is the program itself. */
static int find_in_program(struct dl_phdr_info *info, size_t size, void *data) {
    const uintptr_t address = *(const uintptr_t *)data;
    (void)size;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
        const uintptr_t start = info->dlpi_addr + ph->p_vaddr;
        if (ph->p_type == PT_LOAD && address >= start && address - start < ph->p_memsz) return 1;
    }
    return -1;
}

static bool in_program(const void *code) {
    uintptr_t address = (uintptr_t)code;
    return dl_iterate_phdr(find_in_program, &address) == 1;
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
    pthread_create_fn real;
    *(void **)&real = dlsym(RTLD_NEXT, "pthread_create"); /* the POSIX way to a function pointer */
    const char *fail = getenv("SHIM_FAIL_WORKER_START");
    if (fail && fail[0] == '1' && in_program(__builtin_return_address(0))) return EAGAIN;
    return real(thread, attr, start, arg);
}

static bool sigint_wanted_before(const char *call) {
    const char *named = getenv("SHIM_SIGINT_BEFORE");
    const char *bind = getenv("SHIM_SIGINT_BEFORE_BIND");
    if (named && strcmp(named, call) == 0) return true;
    return bind && bind[0] == '1' && strcmp(call, "QM_MPI_SYS_Bind") == 0;
}

/* Once per operation: the signal comes before its first call only. */
static void sigint_before(const char *call, atomic_bool *raised) {
    if (!sigint_wanted_before(call) || atomic_exchange(raised, true)) return;
    const char *count = getenv("SHIM_SIGINTS");
    raise(SIGINT);
    if (count && count[0] == '2') raise(SIGINT);
}

/* A platform operation that raises the requested SIGINT before it calls the real one. */
#define SIGINT_POINT(call, params, args)           \
    int32_t call params {                          \
        static atomic_bool raised;                 \
        int32_t(*real) params;                     \
        *(void **)&real = dlsym(RTLD_NEXT, #call); \
        sigint_before(#call, &raised);             \
        return real args;                          \
    }

/* Set-up steps. */
SIGINT_POINT(QM_MPI_SYS_Init, (void), ())
SIGINT_POINT(QM_MPI_VI_EnableDev, (int32_t dev), (dev))
SIGINT_POINT(QM_MPI_VI_EnableChn, (int32_t dev, int32_t chn), (dev, chn))
SIGINT_POINT(QM_MPI_SYS_Bind, (const BindPoint *src, const BindPoint *dst), (src, dst))
/* Teardown steps. */
SIGINT_POINT(QM_MPI_SYS_UnBind, (const BindPoint *src, const BindPoint *dst), (src, dst))
SIGINT_POINT(QM_MPI_VI_DisableChn, (int32_t dev, int32_t chn), (dev, chn))
SIGINT_POINT(QM_MPI_VI_DisableDev, (int32_t dev), (dev))
SIGINT_POINT(QM_MPI_SYS_Exit, (void), ())

__attribute__((destructor)) static void sigint_at_exit(void) {
    const char *at_exit = getenv("SHIM_SIGINT_AT_EXIT");
    if (at_exit && at_exit[0] == '1') raise(SIGINT);
}
