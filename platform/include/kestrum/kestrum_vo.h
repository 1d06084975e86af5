/* Kestrum media platform: display output (VO). Device 0, layers 0 to 1, channel 0 of a layer. */
#ifndef KESTRUM_VO_H
#define KESTRUM_VO_H

#include "kestrum_common.h"
#include "kestrum_vi.h"

KESTRUM_EXTERN_C_BEGIN

#define KESTRUM_VO_MAX_DEV 1
#define KESTRUM_VO_MAX_LAYER 2
#define KESTRUM_VO_MAX_CHN 1

typedef struct VoPublicAttr {
    uint32_t background_color; /* 0xRRGGBB */
    uint32_t interface_type;   /* 0x20000: the panel interface */
    uint32_t interface_sync;   /* 48: the panel's timing */
    uint32_t reserved[13];
} VoPublicAttr;
KESTRUM_ASSERT_SIZE(VoPublicAttr, 64);
KESTRUM_ASSERT_OFFSET(VoPublicAttr, interface_type, 4);
KESTRUM_ASSERT_OFFSET(VoPublicAttr, interface_sync, 8);

typedef struct VoLayerAttr {
    int32_t disp_x;        /* display rectangle on the device */
    int32_t disp_y;
    uint32_t disp_width;
    uint32_t disp_height;
    uint32_t image_width;  /* size of the layer's picture */
    uint32_t image_height;
    uint32_t frame_rate;   /* 25 */
    uint32_t pixel_format; /* 0x10006: the layer's pixel layout */
    uint32_t reserved0[2];
    uint32_t double_frame; /* 1 */
    uint32_t reserved1;
} VoLayerAttr;
KESTRUM_ASSERT_SIZE(VoLayerAttr, 48);
KESTRUM_ASSERT_OFFSET(VoLayerAttr, disp_width, 8);
KESTRUM_ASSERT_OFFSET(VoLayerAttr, image_width, 16);
KESTRUM_ASSERT_OFFSET(VoLayerAttr, frame_rate, 24);
KESTRUM_ASSERT_OFFSET(VoLayerAttr, pixel_format, 28);
KESTRUM_ASSERT_OFFSET(VoLayerAttr, double_frame, 40);

typedef struct VoChannelAttr {
    uint32_t priority;  /* 1 */
    int32_t rect_x;     /* rectangle of the channel on its layer */
    int32_t rect_y;
    uint32_t rect_width;
    uint32_t rect_height;
    uint32_t reserved0;
    uint32_t alpha;     /* 255: opaque */
    uint32_t reserved1[6];
} VoChannelAttr;
KESTRUM_ASSERT_SIZE(VoChannelAttr, 52);
KESTRUM_ASSERT_OFFSET(VoChannelAttr, rect_x, 4);
KESTRUM_ASSERT_OFFSET(VoChannelAttr, rect_width, 12);
KESTRUM_ASSERT_OFFSET(VoChannelAttr, alpha, 24);

int32_t QM_MPI_VO_BindLayer(int32_t layer, int32_t dev, int32_t mode);
int32_t QM_MPI_VO_UnBindLayer(int32_t layer, int32_t dev);
int32_t QM_MPI_VO_SetPubAttr(int32_t dev, const VoPublicAttr *attr);
int32_t QM_MPI_VO_Enable(int32_t dev);
int32_t QM_MPI_VO_Disable(int32_t dev);
int32_t QM_MPI_VO_SetLayerAttr(int32_t layer, const VoLayerAttr *attr);
int32_t QM_MPI_VO_SetLayerSpliceMode(int32_t layer, int32_t mode);
int32_t QM_MPI_VO_EnableLayer(int32_t layer);
int32_t QM_MPI_VO_DisableLayer(int32_t layer);
int32_t QM_MPI_VO_SetChnAttr(int32_t layer, int32_t chn, const VoChannelAttr *attr);
int32_t QM_MPI_VO_EnableChn(int32_t layer, int32_t chn);
int32_t QM_MPI_VO_DisableChn(int32_t layer, int32_t chn);
int32_t QM_MPI_VO_SendFrame(int32_t layer, int32_t chn, const CameraFrame *frame, int32_t wait_ms);
int32_t QM_MPI_VO_CloseFd(void);

KESTRUM_EXTERN_C_END

#endif
