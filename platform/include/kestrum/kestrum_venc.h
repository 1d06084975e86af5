/* Kestrum media platform: video encoder (VENC). Channels 0 to 3; one stream per picture, one pack
 * per stream.
 *
 * A channel is created (CreateChn), receives the pictures bound into it (StartRecvFrame ..
 * StopRecvFrame), and is destroyed once it no longer receives and every stream is given back.
 * Pictures of another size than the channel's are scaled to it. A channel that falls behind drops
 * its oldest waiting picture; when every stream of its queue waits for GetStream it takes no new
 * picture, so that the streams handed out always decode. H.264 and H.265 packs are Annex-B and
 * every key frame carries its parameter sets; MJPEG packs are whole JPEG images. */
#ifndef KESTRUM_VENC_H
#define KESTRUM_VENC_H

#include "kestrum_common.h"

KESTRUM_EXTERN_C_BEGIN

#define KESTRUM_VENC_MAX_CHN 4

/* Encoder types */
#define CODEC_H264 8
#define CODEC_MJPEG 9
#define CODEC_H265 12

/* Rate control modes (word 80) */
enum {
    KESTRUM_RC_CBR = 1, /* constant bit rate at bit_rate_kbps */
    KESTRUM_RC_VBR = 2, /* variable bit rate with bit_rate_kbps as the maximum */
};

typedef struct EncoderChannelAttr {
    int32_t codec_type;          /* CODEC_H264, CODEC_H265 or CODEC_MJPEG */
    int32_t max_width;           /* 0: no maximum; else the picture may not be wider */
    int32_t max_height;          /* 0: no maximum; else the picture may not be higher */
    int32_t input_compress_mode; /* compression of the frames it takes: 0, uncompressed, only */
    int32_t reserved0;
    int32_t buffer_size; /* largest pack in bytes; 0: picture width * height * 3 / 2. At least
                            16 KiB is used. A larger pack is lost (counted) and the next
                            picture becomes a key frame. */
    int32_t profile;     /* H.264 profile limit: 0 none, 66 baseline, 77 main, 100 high.
                            H.265 is always Main and MJPEG baseline JPEG; they take the same
                            values. */
    int32_t reserved1;
    int32_t width;        /* picture width, even, 16..8192 */
    int32_t height;       /* picture height, even, 16..8192 */
    int32_t vir_width;    /* line stride of the input: 0, or at least width */
    int32_t vir_height;   /* lines of the input: 0, or at least height */
    int32_t stream_depth; /* encoded streams kept for GetStream, 0..16; 0: 2. While they are
                             all waiting the channel takes no new picture. */
    int32_t reserved2[7];
    int32_t rc_mode; /* KESTRUM_RC_CBR or KESTRUM_RC_VBR; MJPEG follows the bit rate
                        either way */
    int32_t gop;     /* key-frame interval in pictures, 1..1000 */
    int32_t reserved3[4];
    int32_t bit_rate_kbps; /* 16..200000 */
    int32_t reserved4[5];
    int32_t wrap_input; /* 1: the channel may take its pictures from a camera wrap buffer */
    int32_t reserved5;
} EncoderChannelAttr;
KESTRUM_ASSERT_SIZE(EncoderChannelAttr, 136);
KESTRUM_ASSERT_OFFSET(EncoderChannelAttr, max_width, 4);
KESTRUM_ASSERT_OFFSET(EncoderChannelAttr, max_height, 8);
KESTRUM_ASSERT_OFFSET(EncoderChannelAttr, input_compress_mode, 12);
KESTRUM_ASSERT_OFFSET(EncoderChannelAttr, buffer_size, 20);
KESTRUM_ASSERT_OFFSET(EncoderChannelAttr, profile, 24);
KESTRUM_ASSERT_OFFSET(EncoderChannelAttr, width, 32);
KESTRUM_ASSERT_OFFSET(EncoderChannelAttr, height, 36);
KESTRUM_ASSERT_OFFSET(EncoderChannelAttr, vir_width, 40);
KESTRUM_ASSERT_OFFSET(EncoderChannelAttr, vir_height, 44);
KESTRUM_ASSERT_OFFSET(EncoderChannelAttr, stream_depth, 48);
KESTRUM_ASSERT_OFFSET(EncoderChannelAttr, rc_mode, 80);
KESTRUM_ASSERT_OFFSET(EncoderChannelAttr, gop, 84);
KESTRUM_ASSERT_OFFSET(EncoderChannelAttr, bit_rate_kbps, 104);
KESTRUM_ASSERT_OFFSET(EncoderChannelAttr, wrap_input, 128);

typedef struct EncoderRecvParam {
    int32_t recv_frame_count; /* pictures to take, then reception ends; -1 (any negative): no limit */
} EncoderRecvParam;
KESTRUM_ASSERT_SIZE(EncoderRecvParam, 4);

/* The bytes of one encoded picture, lent with its stream. */
typedef struct EncoderPack {
    uint32_t mb_handle; /* memory block holding the bytes (QM_MPI_MB_Handle2VirAddr) */
    uint32_t length;    /* bytes */
    int64_t pts_us;     /* capture time of the encoded picture, microseconds of CLOCK_MONOTONIC */
    uint32_t key_frame; /* 1 for a picture that decodes on its own (with parameter sets) */
    uint32_t width;     /* picture size the pack was encoded at */
    uint32_t height;
    uint32_t reserved[27];
} EncoderPack;
KESTRUM_ASSERT_SIZE(EncoderPack, 136);
KESTRUM_ASSERT_OFFSET(EncoderPack, mb_handle, 0);
KESTRUM_ASSERT_OFFSET(EncoderPack, length, 4);
KESTRUM_ASSERT_OFFSET(EncoderPack, pts_us, 8);

/* One encoded picture: the program sets pack before GetStream, the platform fills it. */
typedef struct EncoderStream {
    EncoderPack *pack;   /* offset 0 */
    uint32_t pack_count; /* always 1 */
    uint32_t reserved0[3];
    int32_t seq; /* stream sequence number of the channel, from 0; offset 20 on 32 bits */
    uint32_t reserved1[3];
} EncoderStream;
KESTRUM_ASSERT_OFFSET(EncoderStream, pack, 0);
/* The address is 4 bytes on the device, 8 on a 64-bit host: everything behind it moves with it. */
KESTRUM_ASSERT_OFFSET(EncoderStream, seq, 16 + sizeof(void *));
KESTRUM_ASSERT_SIZE(EncoderStream, 32 + sizeof(void *));

typedef struct EncoderWrapAttr {
    int32_t enable;       /* 1: take pictures from the camera's wrap buffer; 0 or 1 */
    uint32_t reserved[2]; /* zero */
} EncoderWrapAttr;
KESTRUM_ASSERT_SIZE(EncoderWrapAttr, 12);

typedef struct RefShareAttr {
    int32_t enable; /* 1: share reference and reconstruction buffers; 0 or 1 */
} RefShareAttr;
KESTRUM_ASSERT_SIZE(RefShareAttr, 4);

typedef struct DeBreathAttr {
    int32_t enable;   /* 1: smooth the quality pulse of key frames; 0 or 1 */
    int32_t reserved; /* zero */
    int32_t strength; /* 1..35 when enabled */
} DeBreathAttr;
KESTRUM_ASSERT_SIZE(DeBreathAttr, 12);
KESTRUM_ASSERT_OFFSET(DeBreathAttr, strength, 8);

int32_t QM_MPI_VENC_CreateChn(int32_t chn, const EncoderChannelAttr *attr);
/* Refused while the channel receives or a stream is still lent. */
int32_t QM_MPI_VENC_DestroyChn(int32_t chn);
int32_t QM_MPI_VENC_StartRecvFrame(int32_t chn, const EncoderRecvParam *param);
/* Also succeeds when the reception has already ended; streams already encoded stay for GetStream. */
int32_t QM_MPI_VENC_StopRecvFrame(int32_t chn);
/* wait_ms: 0 no wait, N milliseconds, -1 until a stream is there; a channel that nothing can feed
 * (not receiving, or no capturing source bound into it) answers ERR_CODE_NO_DATA after a second. */
int32_t QM_MPI_VENC_GetStream(int32_t chn, EncoderStream *stream, int32_t wait_ms);
/* Gives the stream's pack back; its memory block no longer resolves afterwards. */
int32_t QM_MPI_VENC_ReleaseStream(int32_t chn, EncoderStream *stream);
/* Takes the picture size, line stride, rate-control mode, GOP and bit rate, also while the channel
 * receives (the codec restarts at the new size with a key frame). The codec type must stay; the
 * other words are those of the creation and are not read. */
int32_t QM_MPI_VENC_SetChnAttr(int32_t chn, const EncoderChannelAttr *attr);
/* The three settings below are kept by the channel; wrap and reference sharing only before
 * reception starts, wrap only on a channel created with wrap_input 1. */
int32_t QM_MPI_VENC_SetChnBufWrapAttr(int32_t chn, const EncoderWrapAttr *attr);
int32_t QM_MPI_VENC_SetChnRefBufShareAttr(int32_t chn, const RefShareAttr *attr);
int32_t QM_MPI_VENC_SetDeBreathEffect(int32_t chn, const DeBreathAttr *attr);

KESTRUM_EXTERN_C_END

#endif
