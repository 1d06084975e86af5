/*
 * Sets up encoder channel 0 and takes it down. The caller's record is filled from the program's
 * fixed values plus codec and picture size, then the channel is created from it and told to
 * receive frames. Teardown runs the other way round, stopping reception before destroying the
 * channel.
 */
#include "demo_common.h"

#include <cstring>

int32_t venc_buffer_size(int32_t width, int32_t height, bool halve_signed)
{
    // Unsigned arithmetic wraps instead of overflowing. 1920x1080 gives 6,220,800, halved to
    // 3,110,400 either way. The two halvings differ only from 2^31 up: 30000x30000 gives
    // 1,350,000,000 unsigned but -797,483,648 signed.
    const uint32_t product = static_cast<uint32_t>(width) * static_cast<uint32_t>(height) * 3u;
    if (halve_signed)
        return static_cast<int32_t>(product) / 2;
    return static_cast<int32_t>(product >> 1);
}

void venc_fill_attr(EncoderChannelAttr *attr, const VencChannelValues *values, int32_t codec_type, int32_t width,
                    int32_t height)
{
    memset(attr, 0, sizeof(*attr));
    attr->codec_type = codec_type;
    attr->max_width = values->max_width;
    attr->max_height = values->max_height;
    // If the maximum size is chosen while max_width or max_height is 0, the buffer size becomes 0.
    attr->buffer_size = values->buffer_from_max_size
                            ? venc_buffer_size(values->max_width, values->max_height, values->halve_signed)
                            : venc_buffer_size(width, height, values->halve_signed);
    attr->profile = values->codec_profile;
    attr->width = width;
    attr->height = height;
    attr->vir_width = width;
    attr->vir_height = height;
    attr->stream_depth = values->stream_depth;
    attr->rc_mode = VENC_RC_MODE;
    attr->gop = VENC_GOP;
    attr->bit_rate_kbps = VENC_BIT_RATE;
    attr->wrap_input = values->wrap_input;
}

int32_t test_venc_init(const VencChannelValues *values, EncoderChannelAttr *attr, int32_t codec_type, int32_t width,
                       int32_t height, int32_t recv_frames)
{
    EncoderRecvParam recv_param;
    int32_t create_ret;
    int32_t start_ret;

    venc_fill_attr(attr, values, codec_type, width, height);
    create_ret = QM_MPI_VENC_CreateChn(0, attr);
    if (create_ret != 0)
        note_failed_call(HERE, "QM_MPI_VENC_CreateChn", create_ret);

    /* Receiving is started whatever the creation returned. */
    memset(&recv_param, 0, sizeof(recv_param));
    recv_param.recv_frame_count = recv_frames;
    start_ret = QM_MPI_VENC_StartRecvFrame(0, &recv_param);
    if (start_ret != 0)
        note_failed_call(HERE, "QM_MPI_VENC_StartRecvFrame", start_ret);
    // The creation's status wins when both failed.
    return create_ret != 0 ? create_ret : start_ret;
}

int32_t venc_deinit(LogSite site)
{
    int32_t ret = QM_MPI_VENC_StopRecvFrame(0);
    if (ret != 0) {
        note_failed_call(site, "QM_MPI_VENC_StopRecvFrame", ret);
        return ret;
    }
    ret = QM_MPI_VENC_DestroyChn(0);
    if (ret != 0)
        DEMO_LOG_AT(site, LOG_LEVEL_ERROR, "QM_MPI_VENC_DestroyChn fail %x", ret);
    return 0;
}
