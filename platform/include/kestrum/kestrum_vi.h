/* Kestrum media platform: camera input (VI). Device 0 with channels 0 to 2. */
#ifndef KESTRUM_VI_H
#define KESTRUM_VI_H

#include "kestrum_common.h"

KESTRUM_EXTERN_C_BEGIN

#define KESTRUM_VI_MAX_DEV 1
#define KESTRUM_VI_MAX_CHN 3

/* Sensor interface settings. All zero selects the sensor's own defaults, the only mode this
 * platform has. */
typedef struct CameraDeviceAttr {
    int32_t words[16];
} CameraDeviceAttr;
KESTRUM_ASSERT_SIZE(CameraDeviceAttr, 64);

/* Pipes fed by the device. A pipe count of 0 feeds the default pipe 0. */
typedef struct CameraBindPipe {
    int32_t pipe_count;
    int32_t pipe_ids[33];
} CameraBindPipe;
KESTRUM_ASSERT_SIZE(CameraBindPipe, 136);

typedef struct CameraChannelAttr {
    int32_t width;         /* picture width, even, 16..8192 */
    int32_t height;        /* picture height, even, 16..8192 */
    int32_t compress_mode; /* 0: uncompressed, the only mode */
    int32_t reserved0[5];
    int32_t pixel_format;   /* KESTRUM_PIXEL_NV12 (0) or KESTRUM_PIXEL_I420 (2) */
    int32_t src_frame_rate; /* with dst_frame_rate: keep dst of every src frames; -1 or 0: all */
    int32_t dst_frame_rate;
    int32_t reserved1;
    int32_t buffer_count; /* frames the program may hold from GetChnFrame at once; 0: 2 */
    int32_t reserved2[2];
    int32_t depth; /* frames queued for GetChnFrame while unbound, oldest dropped; 0: 4 */
    int32_t reserved3[9];
    int32_t max_width;  /* 0: no maximum; else the picture may not be wider */
    int32_t max_height; /* 0: no maximum; else the picture may not be higher */
    int32_t reserved4[7];
} CameraChannelAttr;
KESTRUM_ASSERT_SIZE(CameraChannelAttr, 136);
KESTRUM_ASSERT_OFFSET(CameraChannelAttr, width, 0);
KESTRUM_ASSERT_OFFSET(CameraChannelAttr, height, 4);
KESTRUM_ASSERT_OFFSET(CameraChannelAttr, compress_mode, 8);
KESTRUM_ASSERT_OFFSET(CameraChannelAttr, pixel_format, 32);
KESTRUM_ASSERT_OFFSET(CameraChannelAttr, src_frame_rate, 36);
KESTRUM_ASSERT_OFFSET(CameraChannelAttr, dst_frame_rate, 40);
KESTRUM_ASSERT_OFFSET(CameraChannelAttr, buffer_count, 48);
KESTRUM_ASSERT_OFFSET(CameraChannelAttr, depth, 60);
KESTRUM_ASSERT_OFFSET(CameraChannelAttr, max_width, 100);
KESTRUM_ASSERT_OFFSET(CameraChannelAttr, max_height, 104);

/* Wrap-buffer mode: the channel writes into a band of line_count picture lines that wraps. */
typedef struct CameraWrapAttr {
    int32_t enable;       /* 1: wrap mode on */
    uint32_t line_count;  /* 128 .. picture height */
    uint32_t buffer_size; /* bytes of the band: width * line_count * 3 / 2, at least */
} CameraWrapAttr;
KESTRUM_ASSERT_SIZE(CameraWrapAttr, 12);
KESTRUM_ASSERT_OFFSET(CameraWrapAttr, line_count, 4);
KESTRUM_ASSERT_OFFSET(CameraWrapAttr, buffer_size, 8);

/* Asks the platform to write a channel's raw frames to a file under its file-system root. */
typedef struct SaveFileRequest {
    int32_t enable;      /* 1: start saving; 0: no saving */
    char directory[256]; /* zero-terminated, relative to the platform's root */
    char file_name[256]; /* zero-terminated, a plain name */
} SaveFileRequest;
KESTRUM_ASSERT_SIZE(SaveFileRequest, 516);
KESTRUM_ASSERT_OFFSET(SaveFileRequest, directory, 4);
KESTRUM_ASSERT_OFFSET(SaveFileRequest, file_name, 260);

/* One camera frame lent by GetChnFrame until ReleaseChnFrame. Its pixels live in the memory block
 * mb_handle (QM_MPI_MB_Handle2VirAddr), plane i at offset[i] with stride[i] bytes per line. */
typedef struct CameraFrame {
    uint32_t width;
    uint32_t height;
    uint32_t pixel_format; /* KESTRUM_PIXEL_... */
    uint32_t plane_count;  /* 2 for NV12, 3 for I420 */
    uint32_t stride[3];
    uint32_t offset[3];
    uint32_t mb_handle;
    uint32_t sequence; /* frame number of the channel since it was enabled, from 0 */
    int64_t pts_us;    /* capture time, microseconds of CLOCK_MONOTONIC */
    uint32_t size;     /* bytes of the memory block */
    uint32_t reserved[3];
} CameraFrame;
KESTRUM_ASSERT_SIZE(CameraFrame, 72);
KESTRUM_ASSERT_OFFSET(CameraFrame, mb_handle, 40);
KESTRUM_ASSERT_OFFSET(CameraFrame, pts_us, 48);

int32_t QM_MPI_VI_GetDevAttr(int32_t dev, CameraDeviceAttr *attr);
int32_t QM_MPI_VI_SetDevAttr(int32_t dev, const CameraDeviceAttr *attr);
int32_t QM_MPI_VI_GetDevIsEnable(int32_t dev); /* 0 when enabled, else a nonzero status */
int32_t QM_MPI_VI_EnableDev(int32_t dev);
int32_t QM_MPI_VI_DisableDev(int32_t dev);
int32_t QM_MPI_VI_SetDevBindPipe(int32_t dev, const CameraBindPipe *pipe);
int32_t QM_MPI_VI_SetChnAttr(int32_t dev, int32_t chn, const CameraChannelAttr *attr);
int32_t QM_MPI_VI_EnableChn(int32_t dev, int32_t chn);
int32_t QM_MPI_VI_DisableChn(int32_t dev, int32_t chn);
int32_t QM_MPI_VI_GetChnFrame(int32_t dev, int32_t chn, CameraFrame *frame, int32_t wait_ms);
int32_t QM_MPI_VI_ReleaseChnFrame(int32_t dev, int32_t chn, const CameraFrame *frame);
int32_t QM_MPI_VI_SetChnWrapBufAttr(int32_t dev, int32_t chn, const CameraWrapAttr *attr);
int32_t QM_MPI_VI_ChnSaveFile(int32_t dev, int32_t chn, const SaveFileRequest *request);

KESTRUM_EXTERN_C_END

#endif
