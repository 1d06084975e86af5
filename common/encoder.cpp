#include "demo_common.h"

#include <cstring>

int32_t venc_buffer_size(int32_t width, int32_t height, bool halve_signed)
{
    const uint32_t product = static_cast<uint32_t>(width) * static_cast<uint32_t>(height) * 3u;
    if (halve_signed)
        return static_cast<int32_t>(product) / 2;
    return static_cast<int32_t>(product >> 1);
}

void venc_fill_attr(EncoderChannelAttr *attr, const VencChannelProfile *profile, int32_t codec_type, int32_t width,
                    int32_t height)
{
    memset(attr, 0, sizeof(*attr));
    attr->codec_type = codec_type;
    attr->max_width = profile->max_width;
    attr->max_height = profile->max_height;
    attr->buffer_size = profile->buffer_from_max_size
                            ? venc_buffer_size(profile->max_width, profile->max_height, profile->halve_signed)
                            : venc_buffer_size(width, height, profile->halve_signed);
    attr->profile = profile->profile;
    attr->width = width;
    attr->height = height;
    attr->vir_width = width;
    attr->vir_height = height;
    attr->stream_depth = profile->stream_depth;
    attr->rc_mode = VENC_RC_MODE;
    attr->gop = VENC_GOP;
    attr->bit_rate_kbps = VENC_BIT_RATE;
    attr->wrap_input = profile->wrap_input;
}

int32_t test_venc_init(const VencChannelProfile *profile, EncoderChannelAttr *attr, int32_t codec_type, int32_t width,
                       int32_t height, int32_t recv_frames, int32_t (*before_receiving)(void))
{
    EncoderRecvParam recv_param;
    int32_t ret;

    if (profile->banner)
        profile->banner(__func__);

    venc_fill_attr(attr, profile, codec_type, width, height);
    ret = QM_MPI_VENC_CreateChn(0, attr);
    if (before_receiving && before_receiving() != 0 && ret == 0)
        ret = -1;

    memset(&recv_param, 0, sizeof(recv_param));
    recv_param.recv_frame_count = recv_frames;
    const int32_t start_ret = QM_MPI_VENC_StartRecvFrame(0, &recv_param);
    return ret != 0 ? ret : start_ret;
}

int32_t venc_deinit_at(LogSite site)
{
    int32_t ret = QM_MPI_VENC_StopRecvFrame(0);
    if (ret != 0)
        return ret;
    ret = QM_MPI_VENC_DestroyChn(0);
    if (ret != 0)
        DEMO_LOG_AT(site, LOG_LEVEL_ERROR, "QM_MPI_VENC_DestroyChn fail %x", ret);
    return 0;
}
