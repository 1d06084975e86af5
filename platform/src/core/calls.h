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

// Whether a successful call changes the pipeline: a bind or unbind, a device, channel, group or
// layer enabled or disabled, created or destroyed, or its attributes set.
constexpr bool changes_pipeline(Call call) {
    switch (call) {
        case Call::SYS_Bind:
        case Call::SYS_UnBind:
        case Call::VI_SetDevAttr:
        case Call::VI_EnableDev:
        case Call::VI_DisableDev:
        case Call::VI_SetDevBindPipe:
        case Call::VI_SetChnAttr:
        case Call::VI_EnableChn:
        case Call::VI_DisableChn:
        case Call::VI_SetChnWrapBufAttr:
        case Call::VENC_CreateChn:
        case Call::VENC_DestroyChn:
        case Call::VENC_StartRecvFrame:
        case Call::VENC_StopRecvFrame:
        case Call::VENC_SetChnAttr:
        case Call::VENC_SetChnBufWrapAttr:
        case Call::VENC_SetChnRefBufShareAttr:
        case Call::VENC_SetDeBreathEffect:
        case Call::VPSS_CreateGrp:
        case Call::VPSS_DestroyGrp:
        case Call::VPSS_StartGrp:
        case Call::VPSS_StopGrp:
        case Call::VPSS_SetChnAttr:
        case Call::VPSS_EnableChn:
        case Call::VO_BindLayer:
        case Call::VO_UnBindLayer:
        case Call::VO_SetPubAttr:
        case Call::VO_Enable:
        case Call::VO_Disable:
        case Call::VO_SetLayerAttr:
        case Call::VO_SetLayerSpliceMode:
        case Call::VO_EnableLayer:
        case Call::VO_DisableLayer:
        case Call::VO_SetChnAttr:
        case Call::VO_EnableChn:
        case Call::VO_DisableChn:
        case Call::IVS_CreateChn:
        case Call::IVS_DestroyChn:
            return true;
        case Call::SYS_Init:
        case Call::SYS_Exit:
        case Call::MB_Handle2VirAddr:
        case Call::VI_GetDevAttr:
        case Call::VI_GetDevIsEnable:
        case Call::VI_GetChnFrame:
        case Call::VI_ReleaseChnFrame:
        case Call::VI_ChnSaveFile:
        case Call::VENC_GetStream:
        case Call::VENC_ReleaseStream:
        case Call::VO_SendFrame:
        case Call::VO_CloseFd:
        case Call::IVS_GetResults:
        case Call::IVS_ReleaseResults:
            return false;
    }
    return false;
}

// The call of this name, for the fault table; nothing for a name that is no platform call.
std::optional<Call> find_call(std::string_view name);

}  // namespace kestrum
