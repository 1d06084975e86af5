/*
 * Kestrum media platform: display output (VO). Device 0, layers 0 to 1, channel 0 of a layer.
 *
 * A layer is bound to the device, the device configured and enabled, then the layer configured and
 * enabled, then its channel configured and enabled; frames sent to an enabled channel are shown in
 * the channel's rectangle of the layer, scaled to it when their size differs. Each enabled layer is
 * one output of the device: a window, a file or nothing, as the platform is set up.
 */
#ifndef KESTRUM_VO_H
#define KESTRUM_VO_H

#include "kestrum_common.h"
#include "kestrum_vi.h"

KESTRUM_EXTERN_C_BEGIN

#define KESTRUM_VO_MAX_DEV 1
#define KESTRUM_VO_MAX_LAYER 2
#define KESTRUM_VO_MAX_CHN 1

/* Values of the display records and arguments that this platform implements. */
enum {
    VO_BIND_VIDEO = 1,                /* QM_MPI_VO_BindLayer mode: the layer shows video on the device */
    VO_INTF_PANEL = 0x20000,          /* VoPublicAttr.interface_type: the device's panel */
    VO_SYNC_PANEL_NATIVE = 48,        /* VoPublicAttr.interface_sync: the panel's own timing */
    VO_LAYER_FORMAT_YUV420 = 0x10006, /* VoLayerAttr.pixel_format: 4:2:0 YUV, any KESTRUM_PIXEL_ layout */
    VO_LAYER_DOUBLE_BUFFER = 1,       /* VoLayerAttr.buffer_mode: a frame is composed while the last is shown */
    VO_SPLICE_OVERLAY = 0,            /* QM_MPI_VO_SetLayerSpliceMode: channels drawn by priority */
    VO_SPLICE_TILE = 1,               /* channels side by side; with one channel a layer looks the same */
    VO_ALPHA_OPAQUE = 255,            /* VoChannelAttr.alpha: the frame covers what lies below */
};

typedef struct VoPublicAttr {
    uint32_t background_color; /* 0xRRGGBB where no channel covers a layer */
    uint32_t interface_type;   /* VO_INTF_PANEL */
    uint32_t interface_sync;   /* VO_SYNC_PANEL_NATIVE */
    uint32_t reserved[13];     /* zero */
} VoPublicAttr;
KESTRUM_ASSERT_SIZE(VoPublicAttr, 64);
KESTRUM_ASSERT_OFFSET(VoPublicAttr, interface_type, 4);
KESTRUM_ASSERT_OFFSET(VoPublicAttr, interface_sync, 8);
KESTRUM_ASSERT_OFFSET(VoPublicAttr, reserved, 12);

/* Sizes are even, 16 to 8192; the layer's picture is shown scaled to its display rectangle. */
typedef struct VoLayerAttr {
    int32_t disp_x; /* display rectangle on the device: origin, at least 0 */
    int32_t disp_y;
    int32_t disp_width; /* display rectangle: size */
    int32_t disp_height;
    int32_t image_width; /* size of the layer's picture, in which its channels lie */
    int32_t image_height;
    int32_t frame_rate;   /* frames per second the layer shows, 1 to 240 */
    int32_t pixel_format; /* VO_LAYER_FORMAT_YUV420 */
    int32_t reserved0[2]; /* zero */
    int32_t buffer_mode;  /* VO_LAYER_DOUBLE_BUFFER */
    int32_t reserved1;    /* zero */
} VoLayerAttr;
KESTRUM_ASSERT_SIZE(VoLayerAttr, 48);
KESTRUM_ASSERT_OFFSET(VoLayerAttr, disp_width, 8);
KESTRUM_ASSERT_OFFSET(VoLayerAttr, image_width, 16);
KESTRUM_ASSERT_OFFSET(VoLayerAttr, frame_rate, 24);
KESTRUM_ASSERT_OFFSET(VoLayerAttr, pixel_format, 28);
KESTRUM_ASSERT_OFFSET(VoLayerAttr, reserved0, 32);
KESTRUM_ASSERT_OFFSET(VoLayerAttr, buffer_mode, 40);

/* The channel's rectangle lies inside the layer's picture; origin and size are even. */
typedef struct VoChannelAttr {
    int32_t priority; /* 0 to 7; a higher channel is drawn over a lower one */
    int32_t rect_x;   /* rectangle of the channel in the layer's picture */
    int32_t rect_y;
    int32_t rect_width;
    int32_t rect_height;
    int32_t reserved0;    /* zero */
    int32_t alpha;        /* 0 (transparent) to VO_ALPHA_OPAQUE */
    int32_t reserved1[6]; /* zero */
} VoChannelAttr;
KESTRUM_ASSERT_SIZE(VoChannelAttr, 52);
KESTRUM_ASSERT_OFFSET(VoChannelAttr, rect_x, 4);
KESTRUM_ASSERT_OFFSET(VoChannelAttr, rect_width, 12);
KESTRUM_ASSERT_OFFSET(VoChannelAttr, reserved0, 20);
KESTRUM_ASSERT_OFFSET(VoChannelAttr, alpha, 24);
KESTRUM_ASSERT_OFFSET(VoChannelAttr, reserved1, 28);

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
/* Shows a frame lent by QM_MPI_VI_GetChnFrame; the program still releases it to the camera. The
 * display takes every frame at once, so wait_ms (-1 or more) never makes the call wait. */
int32_t QM_MPI_VO_SendFrame(int32_t layer, int32_t chn, const CameraFrame *frame, int32_t wait_ms);
/* Closes the display's outputs, which the first QM_MPI_VO_BindLayer opened: for windows, the
 * connection to the window system and the thread that serves it. Refused while a layer is still
 * bound; the next QM_MPI_VO_BindLayer opens them again. */
int32_t QM_MPI_VO_CloseFd(void);

KESTRUM_EXTERN_C_END

#endif
