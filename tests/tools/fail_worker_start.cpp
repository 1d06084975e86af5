// Preloaded into a demo: pthread_create fails with EAGAIN for a thread started with a null
// argument, as the demos start their worker; every other thread (the platform's, whose C++
// threads always pass an argument) starts as usual.
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
    using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    if (arg == nullptr) return EAGAIN;
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    return real(thread, attr, start, arg);
}
