/* Kestrum media platform: scaler groups (VPSS). Groups 0 to 3, channels 0 to 1 per group: a group
 * takes the frames bound to it and each enabled channel hands them on at its own size. As a bind
 * point the group's input is {MOD_ID_VPSS, group, 0} and its channel c is {MOD_ID_VPSS, group, c}. */
#ifndef KESTRUM_VPSS_H
#define KESTRUM_VPSS_H

#include "kestrum_common.h"

KESTRUM_EXTERN_C_BEGIN

#define KESTRUM_VPSS_MAX_GRP 4
#define KESTRUM_VPSS_MAX_CHN 2

typedef struct VpssGroupAttr {
    int32_t max_width;      /* largest input width the group accepts, 16..8192 */
    int32_t max_height;     /* largest input height the group accepts, 16..8192 */
    int32_t pixel_format;   /* KESTRUM_PIXEL_... of the input; frames of another layout are refused */
    int32_t reserved0;      /* not read */
    int32_t src_frame_rate; /* with dst_frame_rate: keep dst of every src frames; -1 or 0: all */
    int32_t dst_frame_rate;
    int32_t compress_mode; /* 0: uncompressed, the only mode */
    int32_t reserved1;     /* not read */
} VpssGroupAttr;
KESTRUM_ASSERT_SIZE(VpssGroupAttr, 32);
KESTRUM_ASSERT_OFFSET(VpssGroupAttr, max_width, 0);
KESTRUM_ASSERT_OFFSET(VpssGroupAttr, max_height, 4);
KESTRUM_ASSERT_OFFSET(VpssGroupAttr, pixel_format, 8);
KESTRUM_ASSERT_OFFSET(VpssGroupAttr, src_frame_rate, 16);
KESTRUM_ASSERT_OFFSET(VpssGroupAttr, dst_frame_rate, 20);
KESTRUM_ASSERT_OFFSET(VpssGroupAttr, compress_mode, 24);
KESTRUM_ASSERT_OFFSET(VpssGroupAttr, reserved1, 28);

typedef struct VpssChannelAttr {
    int32_t mode;           /* 0: scale the whole picture to width x height, the only mode */
    int32_t width;          /* output width, even, 16..8192 */
    int32_t height;         /* output height, even, 16..8192 */
    int32_t reserved0;      /* not read */
    int32_t pixel_format;   /* KESTRUM_PIXEL_... of the output */
    int32_t compress_mode;  /* 0: uncompressed, the only mode */
    int32_t reserved1;      /* not read */
    int32_t src_frame_rate; /* with dst_frame_rate: keep dst of every src frames the group passes;
                               -1 or 0: all */
    int32_t dst_frame_rate;
    int32_t reserved2[3]; /* not read */
} VpssChannelAttr;
KESTRUM_ASSERT_SIZE(VpssChannelAttr, 48);
KESTRUM_ASSERT_OFFSET(VpssChannelAttr, mode, 0);
KESTRUM_ASSERT_OFFSET(VpssChannelAttr, width, 4);
KESTRUM_ASSERT_OFFSET(VpssChannelAttr, height, 8);
KESTRUM_ASSERT_OFFSET(VpssChannelAttr, pixel_format, 16);
KESTRUM_ASSERT_OFFSET(VpssChannelAttr, compress_mode, 20);
KESTRUM_ASSERT_OFFSET(VpssChannelAttr, reserved1, 24);
KESTRUM_ASSERT_OFFSET(VpssChannelAttr, src_frame_rate, 28);
KESTRUM_ASSERT_OFFSET(VpssChannelAttr, dst_frame_rate, 32);
KESTRUM_ASSERT_OFFSET(VpssChannelAttr, reserved2, 36);

int32_t QM_MPI_VPSS_CreateGrp(int32_t grp, const VpssGroupAttr *attr);
int32_t QM_MPI_VPSS_DestroyGrp(int32_t grp);
int32_t QM_MPI_VPSS_StartGrp(int32_t grp);
int32_t QM_MPI_VPSS_StopGrp(int32_t grp);
int32_t QM_MPI_VPSS_SetChnAttr(int32_t grp, int32_t chn, const VpssChannelAttr *attr);
int32_t QM_MPI_VPSS_EnableChn(int32_t grp, int32_t chn);

KESTRUM_EXTERN_C_END

#endif
