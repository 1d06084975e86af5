/* Kestrum media platform: scaler groups (VPSS). Groups 0 to 3, channels 0 to 1 per group: a group
 * takes the frames bound to it and each enabled channel hands them on at its own size. */
#ifndef KESTRUM_VPSS_H
#define KESTRUM_VPSS_H

#include "kestrum_common.h"

KESTRUM_EXTERN_C_BEGIN

#define KESTRUM_VPSS_MAX_GRP 4
#define KESTRUM_VPSS_MAX_CHN 2

typedef struct VpssGroupAttr {
    int32_t max_width;      /* largest input width the group accepts */
    int32_t max_height;     /* largest input height the group accepts */
    int32_t pixel_format;   /* KESTRUM_PIXEL_... of the input */
    int32_t reserved0;
    int32_t src_frame_rate; /* with dst_frame_rate: keep dst of every src frames; -1 or 0: all */
    int32_t dst_frame_rate;
    int32_t compress_mode;  /* 0: uncompressed, the only mode */
    int32_t reserved1;
} VpssGroupAttr;
KESTRUM_ASSERT_SIZE(VpssGroupAttr, 32);
KESTRUM_ASSERT_OFFSET(VpssGroupAttr, max_height, 4);
KESTRUM_ASSERT_OFFSET(VpssGroupAttr, pixel_format, 8);
KESTRUM_ASSERT_OFFSET(VpssGroupAttr, src_frame_rate, 16);
KESTRUM_ASSERT_OFFSET(VpssGroupAttr, dst_frame_rate, 20);
KESTRUM_ASSERT_OFFSET(VpssGroupAttr, compress_mode, 24);

typedef struct VpssChannelAttr {
    int32_t mode;           /* 0: scale to width x height */
    int32_t width;          /* output width */
    int32_t height;         /* output height */
    int32_t reserved0;
    int32_t pixel_format;   /* KESTRUM_PIXEL_... of the output */
    int32_t compress_mode;  /* 0: uncompressed, the only mode */
    int32_t reserved1;
    int32_t src_frame_rate; /* with dst_frame_rate: keep dst of every src frames; -1 or 0: all */
    int32_t dst_frame_rate;
    int32_t reserved2[3];
} VpssChannelAttr;
KESTRUM_ASSERT_SIZE(VpssChannelAttr, 48);
KESTRUM_ASSERT_OFFSET(VpssChannelAttr, width, 4);
KESTRUM_ASSERT_OFFSET(VpssChannelAttr, height, 8);
KESTRUM_ASSERT_OFFSET(VpssChannelAttr, pixel_format, 16);
KESTRUM_ASSERT_OFFSET(VpssChannelAttr, compress_mode, 20);
KESTRUM_ASSERT_OFFSET(VpssChannelAttr, src_frame_rate, 28);
KESTRUM_ASSERT_OFFSET(VpssChannelAttr, dst_frame_rate, 32);

int32_t QM_MPI_VPSS_CreateGrp(int32_t grp, const VpssGroupAttr *attr);
int32_t QM_MPI_VPSS_DestroyGrp(int32_t grp);
int32_t QM_MPI_VPSS_StartGrp(int32_t grp);
int32_t QM_MPI_VPSS_StopGrp(int32_t grp);
int32_t QM_MPI_VPSS_SetChnAttr(int32_t grp, int32_t chn, const VpssChannelAttr *attr);
int32_t QM_MPI_VPSS_EnableChn(int32_t grp, int32_t chn);

KESTRUM_EXTERN_C_END

#endif
