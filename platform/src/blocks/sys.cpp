// System block: start and stop of the platform, binds between block ports.
#include "platform.h"
#include "runtime.h"

#include <kestrum/kestrum_common.h>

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

}  // extern "C"
