// Preloaded (LD_PRELOAD) by the allocation sweep: one chosen allocation of ours fails, or memory runs
// out for good from it on, so that a sweep can fail every allocation of a run in turn.
//
//   ALLOC_FAIL=N       our N-th allocation fails, and only it
//   ALLOC_FAIL=N+      our N-th allocation fails, and from then on every allocation of the process,
//                      whoever makes it (memory that has run out has run out for every library)
//   ALLOC_FAIL_IN=NAME narrows N and N+ to our allocations made inside a function whose symbol (an
//                      exported one, as dladdr names it, mangled) holds NAME: ALLOC_FAIL_IN=open_frame_source
//                      ALLOC_FAIL=1 fails the first allocation made while the camera's source is
//                      made; with N+, every one from the N-th on, and nothing else
//   ALLOC_FAIL_THREADS=1  every thread the stand-in starts fails to start (pthread_create answers
//                      EAGAIN, as it does when there is no memory for the thread's stack)
//   ALLOC_REPORT=PATH  lines appended to PATH, each "WHAT: FRAMES", FRAMES as object+0xoffset from
//                      the innermost outwards (the allocator and this shim left out):
//                        failed N: FRAMES            the allocation that failed first
//                        signal S: FRAMES            a crash signal (the process then dies of it)
//                        exit S: FRAMES              exit() called by a library that is not ours
//                        thread E: FRAMES            a thread that a library not ours could not start
//                                                    (pthread_create's error E)
//                        allocations N, failed M     at the end: our allocations, and all that failed
//
// Ours: an allocation whose caller is the program (its executable, with demo_common linked in, or
// libdemo_common.so) or the stand-in (libkestrum.so). The caller is the return address of malloc,
// calloc, realloc, the aligned forms or operator new. Where that lies in the C or C++ runtime (libc,
// libstdc++, libgcc_s, libm, the loader: strdup, fopen, stdio's buffers, std::string's growth,
// pthread_create's thread block), the stack is unwound to the first frame outside the runtime, and
// that frame's object decides. Objects are told apart by the address ranges that /proc/self/maps
// gives them, read at the first allocation and again for an address in none of them.
//
// Without ALLOC_FAIL nothing fails: the run counts its allocations (the sweep's range of N).
// The shim calls glibc's own allocator (__libc_malloc, ...): a sanitizer's allocator does not mix
// with it, so the shim is for plain builds.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *old, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void *__libc_valloc(size_t size);
void *__libc_pvalloc(size_t size);
}

namespace {

// ---- The objects of the process, by address ----

enum class Owner : uint8_t { Unknown, Ours, Runtime, Shim, Other };

// An executable mapping of a file.
struct Range {
    uintptr_t start;
    uintptr_t end;
    Owner owner;
    char name[72];  // the file's base name
};

// Where a file starts in memory (its mapping at offset 0): a report's offsets are from here, as
// addr2line reads them.
struct Base {
    uintptr_t start;
    char name[72];
};

constexpr int kMaxRanges = 1024;
Range g_ranges[kMaxRanges];
std::atomic<int> g_range_count{0};  // entries [0, count) are complete; entries are only ever added
Base g_bases[kMaxRanges];
std::atomic<int> g_base_count{0};
pthread_mutex_t g_ranges_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> g_rereads{0};
constexpr int kMaxRereads = 64;
char g_program[4096];  // the executable's path

bool starts_with(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

const char *base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

Owner owner_of_file(const char *path) {
    const char *name = base_name(path);
    if (std::strcmp(path, g_program) == 0 || starts_with(name, "libkestrum.so") ||
        starts_with(name, "libdemo_common.so")) {
        return Owner::Ours;
    }
    if (starts_with(name, "liballoc_fail_shim.so")) return Owner::Shim;
    static const char *const kRuntime[] = {"libc.so", "libc-",    "libstdc++.so",  "libgcc_s.so",
                                           "libm.so", "ld-linux", "libpthread.so", "libdl.so"};
    for (const char *runtime : kRuntime) {
        if (starts_with(name, runtime)) return Owner::Runtime;
    }
    return Owner::Other;
}

bool known(uintptr_t start, int count) {
    for (int i = 0; i < count; ++i) {
        if (g_ranges[i].start == start) return true;
    }
    return false;
}

void add_base(uintptr_t start, const char *path) {
    const int count = g_base_count.load(std::memory_order_relaxed);
    for (int i = 0; i < count; ++i) {
        if (g_bases[i].start == start) return;
    }
    if (count == kMaxRanges) return;
    g_bases[count].start = start;
    std::snprintf(g_bases[count].name, sizeof g_bases[count].name, "%s", base_name(path));
    g_base_count.store(count + 1, std::memory_order_release);
}

// One line of /proc/self/maps: "start-end perms offset dev inode   path". Executable mappings of a
// file are kept, and where each file starts.
void add_mapping(const char *line) {
    unsigned long start = 0, end = 0, offset = 0;
    char perms[8] = {};
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %7s %lx %*s %*s %n", &start, &end, perms, &offset, &path_at) < 4) return;
    const char *path = line + path_at;
    if (path_at == 0 || path[0] != '/') return;
    if (offset == 0) add_base(start, path);
    const int count = g_range_count.load(std::memory_order_relaxed);
    if (perms[2] != 'x' || known(start, count) || count == kMaxRanges) return;
    Range &r = g_ranges[count];
    r.start = start;
    r.end = end;
    r.owner = owner_of_file(path);
    std::snprintf(r.name, sizeof r.name, "%s", base_name(path));
    g_range_count.store(count + 1, std::memory_order_release);
}

// The start of the file that the executable mapping `r` belongs to: the highest start of the file's
// name at or below it.
uintptr_t base_of(const Range &r) {
    uintptr_t base = 0;
    const int count = g_base_count.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        if (g_bases[i].start <= r.start && g_bases[i].start > base && std::strcmp(g_bases[i].name, r.name) == 0) {
            base = g_bases[i].start;
        }
    }
    return base;
}

// Reads /proc/self/maps with system calls only: no allocation, no lock of the loader's.
void read_maps() {
    pthread_mutex_lock(&g_ranges_mutex);
    if (g_program[0] == '\0') {
        const ssize_t n = readlink("/proc/self/exe", g_program, sizeof g_program - 1);
        g_program[n > 0 ? n : 0] = '\0';
    }
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char chunk[4096];
        char line[4096 + 256];
        size_t used = 0;
        ssize_t n = 0;
        while ((n = read(fd, chunk, sizeof chunk)) > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                if (chunk[i] == '\n') {
                    line[used] = '\0';
                    add_mapping(line);
                    used = 0;
                } else if (used < sizeof line - 1) {
                    line[used++] = chunk[i];
                }
            }
        }
        close(fd);
    }
    pthread_mutex_unlock(&g_ranges_mutex);
}

const Range *range_of(uintptr_t address) {
    for (int pass = 0; pass < 2; ++pass) {
        const int count = g_range_count.load(std::memory_order_acquire);
        for (int i = 0; i < count; ++i) {
            if (address >= g_ranges[i].start && address < g_ranges[i].end) return &g_ranges[i];
        }
        // A library loaded since the last reading (or the first allocation of all).
        if (pass == 0 && (count == 0 || g_rereads.fetch_add(1, std::memory_order_relaxed) < kMaxRereads)) {
            read_maps();
        }
    }
    return nullptr;
}

Owner owner_at(uintptr_t address) {
    const Range *r = range_of(address);
    return r ? r->owner : Owner::Unknown;
}

// ---- Who called ----

// Set while this thread is inside the shim: an allocation made meanwhile (by the unwinder) is
// passed on as it is.
thread_local bool t_inside __attribute__((tls_model("initial-exec"))) = false;

struct Walk {
    bool whole = false;            // every frame, for a report; else only up to the owner's
    Owner owner = Owner::Unknown;  // of the first frame outside the runtime and the shim
    uintptr_t owner_frame = 0;     // that frame
    uintptr_t frames[32] = {};     // the frames outside the shim, innermost first
    int count = 0;
    int depth = 0;
};

_Unwind_Reason_Code visit(struct _Unwind_Context *context, void *data) {
    auto &walk = *static_cast<Walk *>(data);
    if (++walk.depth > 128) return _URC_END_OF_STACK;
    const uintptr_t ip = _Unwind_GetIP(context);
    if (ip == 0) return _URC_END_OF_STACK;
    const Owner owner = owner_at(ip);
    if (owner == Owner::Shim) return _URC_NO_REASON;
    if (walk.count < static_cast<int>(sizeof walk.frames / sizeof walk.frames[0])) walk.frames[walk.count++] = ip;
    if (walk.owner == Owner::Unknown && owner != Owner::Runtime) {
        walk.owner = owner == Owner::Unknown ? Owner::Other : owner;
        walk.owner_frame = ip;
    }
    return walk.owner != Owner::Unknown && !walk.whole ? _URC_END_OF_STACK : _URC_NO_REASON;
}

Walk walk_stack(bool whole) {
    Walk walk;
    walk.whole = whole;
    _Unwind_Backtrace(visit, &walk);
    return walk;
}

Owner caller_owner(uintptr_t return_address) {
    const Owner direct = owner_at(return_address);
    if (direct != Owner::Runtime) return direct;
    return walk_stack(false).owner;
}

// ---- The report ----

int g_report = -1;

void report(const char *format, ...) __attribute__((format(printf, 1, 2)));
void report(const char *format, ...) {
    if (g_report < 0) return;
    char text[2048];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n > 0)
        (void)!write(g_report, text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
}

// "what: object+0xoffset object+0xoffset ...\n", written at once.
void report_walk(const char *what, const Walk &walk) {
    char line[2048];
    size_t used = static_cast<size_t>(std::snprintf(line, sizeof line, "%s:", what));
    for (int i = 0; i < walk.count && used < sizeof line - 128; ++i) {
        const Range *r = range_of(walk.frames[i]);
        const int n =
            r ? std::snprintf(line + used, sizeof line - used, " %s+0x%lx", r->name,
                              static_cast<unsigned long>(walk.frames[i] - base_of(*r)))
              : std::snprintf(line + used, sizeof line - used, " ?+0x%lx", static_cast<unsigned long>(walk.frames[i]));
        used += static_cast<size_t>(n);
    }
    report("%s\n", line);
}

// ---- When to fail ----

long g_fail_at = 0;  // our allocation that fails first; 0: none
bool g_fail_from = false;
const char *g_fail_in = nullptr;  // ALLOC_FAIL_IN
bool g_fail_threads = false;      // ALLOC_FAIL_THREADS
std::atomic<long> g_ours{0};
std::atomic<long> g_inside{0};  // our allocations inside the function ALLOC_FAIL_IN names
std::atomic<long> g_failed{0};
std::atomic<bool> g_exhausted{false};

// Whether this allocation fails: counts it when it is ours.
// Whether one of the walk's frames of ours is in a function whose symbol holds g_fail_in.
bool inside_named_function(const Walk &walk) {
    for (int i = 0; i < walk.count; ++i) {
        Dl_info info{};
        if (owner_at(walk.frames[i]) == Owner::Ours && dladdr(reinterpret_cast<void *>(walk.frames[i]), &info) &&
            info.dli_sname && std::strstr(info.dli_sname, g_fail_in)) {
            return true;
        }
    }
    return false;
}

bool should_fail(uintptr_t return_address) {
    if (t_inside) return false;
    t_inside = true;
    bool fail = g_exhausted.load(std::memory_order_relaxed);
    if (!fail && caller_owner(return_address) == Owner::Ours) {
        const long n = g_ours.fetch_add(1, std::memory_order_relaxed) + 1;
        if (g_fail_in) {
            const Walk walk = walk_stack(true);
            if (inside_named_function(walk)) {
                const long m = g_inside.fetch_add(1, std::memory_order_relaxed) + 1;
                fail = m == g_fail_at || (g_fail_from && m >= g_fail_at);
                if (m == g_fail_at) {
                    char what[64];
                    std::snprintf(what, sizeof what, "failed %ld", n);
                    report_walk(what, walk);
                }
            }
        } else if (g_fail_at != 0 && n >= g_fail_at && (n == g_fail_at || g_fail_from)) {
            fail = true;
            if (g_fail_from) g_exhausted.store(true, std::memory_order_relaxed);
            if (n == g_fail_at) {
                char what[64];
                std::snprintf(what, sizeof what, "failed %ld", n);
                report_walk(what, walk_stack(true));
            }
        }
    }
    if (fail) g_failed.fetch_add(1, std::memory_order_relaxed);
    t_inside = false;
    return fail;
}

uintptr_t caller(void *address) {
    return reinterpret_cast<uintptr_t>(address);
}

void *allocate(size_t size, uintptr_t from) {
    if (should_fail(from)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

void *allocate_aligned(size_t alignment, size_t size, uintptr_t from) {
    if (should_fail(from)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_memalign(alignment, size);
}

// ---- Crashes and foreign exits ----

void on_crash(int signo) {
    t_inside = true;
    char what[32];
    std::snprintf(what, sizeof what, "signal %d", signo);
    report_walk(what, walk_stack(true));
    signal(signo, SIG_DFL);
    raise(signo);
}

__attribute__((constructor)) void start() {
    const char *fail = std::getenv("ALLOC_FAIL");
    if (fail && *fail) {
        char *end = nullptr;
        g_fail_at = std::strtol(fail, &end, 10);
        g_fail_from = end && *end == '+';
        if (g_fail_at < 1) g_fail_at = 0;
    }
    const char *threads = std::getenv("ALLOC_FAIL_THREADS");
    g_fail_threads = threads && std::strcmp(threads, "1") == 0;
    const char *in = std::getenv("ALLOC_FAIL_IN");
    if (in && *in) g_fail_in = in;
    const char *path = std::getenv("ALLOC_REPORT");
    if (path && *path) g_report = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (g_report >= 0) {
        for (int signo : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) signal(signo, on_crash);
    }
}

__attribute__((destructor)) void finish() {
    report("allocations %ld, failed %ld\n", g_ours.load(), g_failed.load());
}

}  // namespace

// ---- The allocator's entry points ----

extern "C" {

void *malloc(size_t size) noexcept {
    return allocate(size, caller(__builtin_return_address(0)));
}

void *calloc(size_t count, size_t size) noexcept {
    if (should_fail(caller(__builtin_return_address(0)))) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}

void *realloc(void *old, size_t size) noexcept {
    // A shrink, or a free by realloc, asks for no memory.
    if (size != 0 && should_fail(caller(__builtin_return_address(0)))) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(old, size);
}

void *reallocarray(void *old, size_t count, size_t size) noexcept {
    size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    if (bytes != 0 && should_fail(caller(__builtin_return_address(0)))) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(old, bytes);
}

int posix_memalign(void **out, size_t alignment, size_t size) noexcept {
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void *p = allocate_aligned(alignment, size, caller(__builtin_return_address(0)));
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

void *aligned_alloc(size_t alignment, size_t size) noexcept {
    return allocate_aligned(alignment, size, caller(__builtin_return_address(0)));
}

void *memalign(size_t alignment, size_t size) noexcept {
    return allocate_aligned(alignment, size, caller(__builtin_return_address(0)));
}

void *valloc(size_t size) noexcept {
    if (should_fail(caller(__builtin_return_address(0)))) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_valloc(size);
}

void *pvalloc(size_t size) noexcept {
    if (should_fail(caller(__builtin_return_address(0)))) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_pvalloc(size);
}

// Whether the thread being started is the stand-in's.
bool started_by_stand_in() {
    t_inside = true;
    const Walk walk = walk_stack(false);
    const Range *r = walk.owner == Owner::Ours ? range_of(walk.owner_frame) : nullptr;
    t_inside = false;
    return r && starts_with(r->name, "libkestrum.so");
}

// A thread that a library could not start: where the library then waits for it (libx265's worker
// pool), the stall is the library's.
int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) noexcept {
    using CreateFn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static CreateFn real = nullptr;
    if (!real) *reinterpret_cast<void **>(&real) = dlsym(RTLD_NEXT, "pthread_create");
    if (g_fail_threads && !t_inside && started_by_stand_in()) return EAGAIN;
    const int error = real(thread, attr, start, arg);
    if (error != 0 && !t_inside && g_report >= 0) {
        t_inside = true;
        const Walk walk = walk_stack(true);
        if (walk.owner == Owner::Other) {
            char what[32];
            std::snprintf(what, sizeof what, "thread %d", error);
            report_walk(what, walk);
        }
        t_inside = false;
    }
    return error;
}

// A library that ends the process itself (libnuma, when its memory fails) is told apart from the
// program's own end.
[[noreturn]] void exit(int status) noexcept {
    using ExitFn = void (*)(int);
    static ExitFn real = nullptr;
    if (!real) *reinterpret_cast<void **>(&real) = dlsym(RTLD_NEXT, "exit");
    if (!t_inside && g_report >= 0) {
        t_inside = true;
        const Walk walk = walk_stack(true);
        if (walk.owner == Owner::Other) {
            char what[32];
            std::snprintf(what, sizeof what, "exit %d", status);
            report_walk(what, walk);
        }
        t_inside = false;
    }
    real(status);
    __builtin_unreachable();
}

}  // extern "C"

// ---- operator new: its caller, not libstdc++'s call of malloc, decides ----

namespace {

void *new_or_throw(size_t size, uintptr_t from) {
    for (;;) {
        if (void *p = allocate(size ? size : 1, from)) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void *aligned_new_or_throw(size_t size, std::align_val_t alignment, uintptr_t from) {
    const auto align = static_cast<size_t>(alignment);
    const size_t rounded = (size + align - 1) / align * align;
    for (;;) {
        if (void *p = allocate_aligned(align, rounded ? rounded : align, from)) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

}  // namespace

void *operator new(size_t size) {
    return new_or_throw(size, caller(__builtin_return_address(0)));
}

void *operator new[](size_t size) {
    return new_or_throw(size, caller(__builtin_return_address(0)));
}

void *operator new(size_t size, const std::nothrow_t &) noexcept {
    return allocate(size ? size : 1, caller(__builtin_return_address(0)));
}

void *operator new[](size_t size, const std::nothrow_t &) noexcept {
    return allocate(size ? size : 1, caller(__builtin_return_address(0)));
}

void *operator new(size_t size, std::align_val_t alignment) {
    return aligned_new_or_throw(size, alignment, caller(__builtin_return_address(0)));
}

void *operator new[](size_t size, std::align_val_t alignment) {
    return aligned_new_or_throw(size, alignment, caller(__builtin_return_address(0)));
}

void *operator new(size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
    const auto align = static_cast<size_t>(alignment);
    return allocate_aligned(align, size ? size : align, caller(__builtin_return_address(0)));
}

void *operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
    const auto align = static_cast<size_t>(alignment);
    return allocate_aligned(align, size ? size : align, caller(__builtin_return_address(0)));
}
