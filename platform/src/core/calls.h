// Every operation of the platform, listed once: its name as the trace and the fault table know it,
// and the block whose module id its failures carry. The C entry points name their call from here.
#pragma once

#include <kestrum/kestrum_common.h>

#include <cstdint>
#include <optional>
#include <string_view>

// X(block, operation) for QM_MPI_<block>_<operation>, block by block.
// clang-format off
#define KESTRUM_CALLS(X)                                                                                           \
    X(SYS, Init) X(SYS, Exit) X(SYS, Bind) X(SYS, UnBind)                                                         \
    X(MB, Handle2VirAddr)                                                                                         \
    X(VI, GetDevAttr) X(VI, SetDevAttr) X(VI, GetDevIsEnable) X(VI, EnableDev) X(VI, DisableDev)                  \
    X(VI, SetDevBindPipe) X(VI, SetChnAttr) X(VI, EnableChn) X(VI, DisableChn) X(VI, GetChnFrame)                 \
    X(VI, ReleaseChnFrame) X(VI, SetChnWrapBufAttr) X(VI, ChnSaveFile)                                            \
    X(VENC, CreateChn) X(VENC, DestroyChn) X(VENC, StartRecvFrame) X(VENC, StopRecvFrame) X(VENC, GetStream)      \
    X(VENC, ReleaseStream) X(VENC, SetChnAttr) X(VENC, SetChnBufWrapAttr) X(VENC, SetChnRefBufShareAttr)          \
    X(VENC, SetDeBreathEffect)                                                                                    \
    X(VPSS, CreateGrp) X(VPSS, DestroyGrp) X(VPSS, StartGrp) X(VPSS, StopGrp) X(VPSS, SetChnAttr)                 \
    X(VPSS, EnableChn)                                                                                            \
    X(VO, BindLayer) X(VO, UnBindLayer) X(VO, SetPubAttr) X(VO, Enable) X(VO, Disable) X(VO, SetLayerAttr)        \
    X(VO, SetLayerSpliceMode) X(VO, EnableLayer) X(VO, DisableLayer) X(VO, SetChnAttr) X(VO, EnableChn)           \
    X(VO, DisableChn) X(VO, SendFrame) X(VO, CloseFd)                                                             \
    X(IVS, CreateChn) X(IVS, DestroyChn) X(IVS, GetResults) X(IVS, ReleaseResults)
// clang-format on

namespace kestrum {

enum class Call : int {
#define KESTRUM_CALL_ENUMERATOR(block, operation) block##_##operation,
    KESTRUM_CALLS(KESTRUM_CALL_ENUMERATOR)
#undef KESTRUM_CALL_ENUMERATOR
};

struct CallInfo {
    const char *name;  // "QM_MPI_VI_SetChnAttr"
    int32_t module;    // MOD_ID_VI
};

inline constexpr CallInfo kCallInfo[] = {
#define KESTRUM_CALL_INFO(block, operation) {"QM_MPI_" #block "_" #operation, MOD_ID_##block},
    KESTRUM_CALLS(KESTRUM_CALL_INFO)
#undef KESTRUM_CALL_INFO
};

constexpr const CallInfo &info(Call call) {
    return kCallInfo[static_cast<int>(call)];
}

// The call of this name, for the fault table; nothing for a name that is no platform call.
std::optional<Call> find_call(std::string_view name);

}  // namespace kestrum
