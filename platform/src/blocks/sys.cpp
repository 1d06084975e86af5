// System block: start and stop of the platform, binds between block ports, and the log function.
#include "log.h"
#include "platform.h"
#include "runtime.h"
#include "timeline.h"

#include <kestrum/kestrum_common.h>

#include <cstdarg>

using kestrum::Call;
using kestrum::Platform;
using kestrum::platform_call;
using kestrum::record;
using kestrum::traced_call;

extern "C" {

int32_t QM_MPI_SYS_Init(void) {
    return traced_call(Call::SYS_Init, {}, {}, [] { return Platform::start(); });
}

int32_t QM_MPI_SYS_Exit(void) {
    return traced_call(Call::SYS_Exit, {}, {}, [] { return Platform::stop(); });
}

int32_t QM_MPI_SYS_Bind(const BindPoint *src, const BindPoint *dst) {
    return platform_call(Call::SYS_Bind, {}, {record(src), record(dst)}, [&](Platform &p) {
        if (!src || !dst) return kestrum::status(MOD_ID_SYS, ERR_CODE_NULL_PTR);
        return p.bind(*src, *dst);
    });
}

int32_t QM_MPI_SYS_UnBind(const BindPoint *src, const BindPoint *dst) {
    return platform_call(Call::SYS_UnBind, {}, {record(src), record(dst)}, [&](Platform &p) {
        if (!src || !dst) return kestrum::status(MOD_ID_SYS, ERR_CODE_NULL_PTR);
        return p.unbind(*src, *dst);
    });
}

void QM_LOG(int32_t level, uint32_t /*tag*/, const char *format, const char *function, int32_t line, ...) {
    // The settings, the log level among them, are read as the platform's first call begins. Without
    // memory to read them the line is still written and the next call reads them; nothing is thrown
    // across the C interface.
    try {
        kestrum::Runtime::instance();
    } catch (...) {
    }
    // A program's thread is known on the timeline by the name it logs with.
    if (kestrum::Timeline *timeline = kestrum::timeline()) timeline->name_logging_thread(function);
    va_list args;
    va_start(args, line);
    kestrum::write_log_line(level, function, line, format, args);
    va_end(args);
}

}  // extern "C"
