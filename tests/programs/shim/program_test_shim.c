/*
 * Preloaded into a demo process by the program tests, to reach two moments that no platform fault
 * can: SHIM_FAIL_WORKER_START=1 fails every pthread_create made from the program's own code (its
 * worker; the platform's threads start from the platform library), and SHIM_SIGINT_BEFORE_BIND=1
 * raises SIGINT just before the program's first QM_MPI_SYS_Bind, in the middle of its set-up.
 */
#define _GNU_SOURCE
#include <kestrum/kestrum_common.h>

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>

typedef int (*pthread_create_fn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
typedef int32_t (*bind_fn)(const BindPoint *, const BindPoint *);

/* The first object of the link map is the program itself. */
static int find_in_program(struct dl_phdr_info *info, size_t size, void *data)
{
    const uintptr_t address = *(const uintptr_t *)data;
    (void)size;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
        const uintptr_t start = info->dlpi_addr + ph->p_vaddr;
        if (ph->p_type == PT_LOAD && address >= start && address - start < ph->p_memsz)
            return 1;
    }
    return -1;
}

static bool in_program(const void *code)
{
    uintptr_t address = (uintptr_t)code;
    return dl_iterate_phdr(find_in_program, &address) == 1;
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    pthread_create_fn real;
    *(void **)&real = dlsym(RTLD_NEXT, "pthread_create"); /* the POSIX way to a function pointer */
    const char *fail = getenv("SHIM_FAIL_WORKER_START");
    if (fail && fail[0] == '1' && in_program(__builtin_return_address(0)))
        return EAGAIN;
    return real(thread, attr, start, arg);
}

int32_t QM_MPI_SYS_Bind(const BindPoint *src, const BindPoint *dst)
{
    static atomic_bool raised;
    bind_fn real;
    *(void **)&real = dlsym(RTLD_NEXT, "QM_MPI_SYS_Bind");
    const char *sigint = getenv("SHIM_SIGINT_BEFORE_BIND");
    if (sigint && sigint[0] == '1' && !atomic_exchange(&raised, true))
        raise(SIGINT);
    return real(src, dst);
}
