/*
 * Tells whether a string is one of the platform's call names, by searching a table fixed at
 * compile time.
 */
#include "call_names.h"

#include <algorithm>
#include <array>

namespace kestrum {
namespace {

// The size must follow the list. One name too many does not compile, while one too few leaves an
// empty entry at the end, and is_platform_call would then say yes to an empty string.
constexpr std::array<std::string_view, 52> kCalls = {
    "QM_MPI_SYS_Init", "QM_MPI_SYS_Exit", "QM_MPI_SYS_Bind", "QM_MPI_SYS_UnBind",
    "QM_MPI_MB_Handle2VirAddr",
    "QM_MPI_VI_GetDevAttr", "QM_MPI_VI_SetDevAttr", "QM_MPI_VI_GetDevIsEnable",
    "QM_MPI_VI_EnableDev", "QM_MPI_VI_DisableDev", "QM_MPI_VI_SetDevBindPipe",
    "QM_MPI_VI_SetChnAttr", "QM_MPI_VI_EnableChn", "QM_MPI_VI_DisableChn",
    "QM_MPI_VI_GetChnFrame", "QM_MPI_VI_ReleaseChnFrame", "QM_MPI_VI_SetChnWrapBufAttr",
    "QM_MPI_VI_ChnSaveFile",
    "QM_MPI_VENC_CreateChn", "QM_MPI_VENC_DestroyChn", "QM_MPI_VENC_StartRecvFrame",
    "QM_MPI_VENC_StopRecvFrame", "QM_MPI_VENC_GetStream", "QM_MPI_VENC_ReleaseStream",
    "QM_MPI_VENC_SetChnAttr", "QM_MPI_VENC_SetChnBufWrapAttr",
    "QM_MPI_VENC_SetChnRefBufShareAttr", "QM_MPI_VENC_SetDeBreathEffect",
    "QM_MPI_VPSS_CreateGrp", "QM_MPI_VPSS_DestroyGrp", "QM_MPI_VPSS_StartGrp",
    "QM_MPI_VPSS_StopGrp", "QM_MPI_VPSS_SetChnAttr", "QM_MPI_VPSS_EnableChn",
    "QM_MPI_VO_BindLayer", "QM_MPI_VO_UnBindLayer", "QM_MPI_VO_SetPubAttr", "QM_MPI_VO_Enable",
    "QM_MPI_VO_Disable", "QM_MPI_VO_SetLayerAttr", "QM_MPI_VO_SetLayerSpliceMode",
    "QM_MPI_VO_EnableLayer", "QM_MPI_VO_DisableLayer", "QM_MPI_VO_SetChnAttr",
    "QM_MPI_VO_EnableChn", "QM_MPI_VO_DisableChn", "QM_MPI_VO_SendFrame", "QM_MPI_VO_CloseFd",
    "QM_MPI_IVS_CreateChn", "QM_MPI_IVS_DestroyChn", "QM_MPI_IVS_GetResults",
    "QM_MPI_IVS_ReleaseResults",
};

}  // namespace

// Only the whole name matches, case included: "QM_MPI_VPSS_StartGrp" is found, "VPSS_StartGrp" is
// not. The search is linear, so the table needs no sorting.
bool is_platform_call(std::string_view name) {
    return std::find(kCalls.begin(), kCalls.end(), name) != kCalls.end();
}

}  // namespace kestrum
