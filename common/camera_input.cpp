#include "demo_common.h"

#include <cstdio>
#include <cstring>

int32_t vi_dev_init(void)
{
    CameraDeviceAttr dev_attr;
    CameraBindPipe bind_pipe;
    int32_t ret;

    puts("vi_dev_init");
    memset(&dev_attr, 0, sizeof(dev_attr));
    memset(&bind_pipe, 0, sizeof(bind_pipe));

    /* 1. Configure the device, unless an earlier run already did. */
    ret = QM_MPI_VI_GetDevAttr(0, &dev_attr);
    if (ret == ERR_VI_NOT_CONFIG) {
        ret = QM_MPI_VI_SetDevAttr(0, &dev_attr);
        if (ret != 0) {
            printf("QM_MPI_VI_SetDevAttr %x\n", ret);
            return -1;
        }
    } else {
        puts("QM_MPI_VI_SetDevAttr already");
    }

    /* 2. Enable it and bind it to its pipe, unless it is already enabled. */
    if (QM_MPI_VI_GetDevIsEnable(0) == 0) {
        puts("QM_MPI_VI_EnableDev already");
        return 0;
    }
    ret = QM_MPI_VI_EnableDev(0);
    if (ret != 0) {
        printf("QM_MPI_VI_EnableDev %x\n", ret);
        return -1;
    }
    ret = QM_MPI_VI_SetDevBindPipe(0, &bind_pipe);
    if (ret != 0) {
        printf("QM_MPI_VI_SetDevBindPipe %x\n", ret);
        return -1;
    }
    return 0;
}

void vi_chn_fill_attr(CameraChannelAttr *attr, const ViChannelProfile *profile, int32_t width, int32_t height)
{
    memset(attr, 0, sizeof(*attr));
    attr->width = width;
    attr->height = height;
    attr->pixel_format = profile->pixel_format;
    attr->src_frame_rate = profile->src_frame_rate;
    attr->dst_frame_rate = profile->dst_frame_rate;
    attr->buffer_count = profile->buffer_count;
    attr->depth = profile->depth;
    attr->max_width = profile->max_width;
    attr->max_height = profile->max_height;
}

int32_t vi_chn_init(const ViChannelProfile *profile, int32_t cam_idx, int32_t width, int32_t height)
{
    CameraChannelAttr chn_attr;
    int32_t ret;

    if (profile->banner)
        profile->banner("vi_chn_init");
    vi_chn_fill_attr(&chn_attr, profile, width, height);

    /* The enable is tried even when the attributes were refused. */
    ret = QM_MPI_VI_SetChnAttr(0, cam_idx, &chn_attr);
    ret |= QM_MPI_VI_EnableChn(0, cam_idx);
    if (ret != 0)
        printf("ERROR: create VI error! ret=%d\n", ret);
    return ret;
}

int32_t vi_chn_deinit_at(LogSite site, int32_t cam_idx)
{
    int32_t ret = QM_MPI_VI_DisableChn(0, cam_idx);
    DEMO_LOG_AT(site, LOG_LEVEL_ERROR, "QM_MPI_VI_DisableChn %x", ret);
    return ret;
}

int32_t vi_dev_deinit_at(LogSite site)
{
    int32_t ret = QM_MPI_VI_DisableDev(0);
    DEMO_LOG_AT(site, LOG_LEVEL_ERROR, "QM_MPI_VI_DisableDev %x", ret);
    return ret;
}
