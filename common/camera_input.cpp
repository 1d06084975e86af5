/*
 * Brings camera device 0 and its channels up and takes them down again through the platform's VI
 * calls. The device comes up before a channel, and goes down after it. No state is kept here: the
 * device set-up asks the platform what is already in place and skips that. Failed set-up steps are
 * printed and noted for the run's exit status, while the teardown logs at the caller's place and
 * returns the status.
 */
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

    /* Configure the device, unless an earlier run already did. */
    ret = QM_MPI_VI_GetDevAttr(0, &dev_attr);
    // Only this status leads to writing attributes; with any other the device keeps those it has.
    if (ret == ERR_VI_NOT_CONFIG) {
        ret = QM_MPI_VI_SetDevAttr(0, &dev_attr);
        if (ret != 0) {
            printf("QM_MPI_VI_SetDevAttr %x\n", ret);
            note_failed_call(HERE, "QM_MPI_VI_SetDevAttr", ret);
            return -1;
        }
    } else {
        puts("QM_MPI_VI_SetDevAttr already");
    }

    /* Enable it and bind it to its pipe, unless it is already enabled. */
    if (QM_MPI_VI_GetDevIsEnable(0) == 0) {
        puts("QM_MPI_VI_EnableDev already");
        // This return also skips the bind below: a device found enabled keeps the binding it has.
        return 0;
    }
    ret = QM_MPI_VI_EnableDev(0);
    if (ret != 0) {
        printf("QM_MPI_VI_EnableDev %x\n", ret);
        note_failed_call(HERE, "QM_MPI_VI_EnableDev", ret);
        return -1;
    }
    ret = QM_MPI_VI_SetDevBindPipe(0, &bind_pipe);
    if (ret != 0) {
        printf("QM_MPI_VI_SetDevBindPipe %x\n", ret);
        note_failed_call(HERE, "QM_MPI_VI_SetDevBindPipe", ret);
        return -1;
    }
    return 0;
}

void vi_chn_fill_attr(CameraChannelAttr *attr, const ViChannelValues *values, int32_t width, int32_t height)
{
    // Clearing first makes every field not set below 0.
    memset(attr, 0, sizeof(*attr));
    attr->width = width;
    attr->height = height;
    attr->pixel_format = values->pixel_format;
    attr->src_frame_rate = values->src_frame_rate;
    attr->dst_frame_rate = values->dst_frame_rate;
    attr->buffer_count = values->buffer_count;
    attr->depth = values->depth;
    attr->max_width = values->max_width;
    attr->max_height = values->max_height;
}

int32_t vi_chn_init(const ViChannelValues *values, int32_t cam_idx, int32_t width, int32_t height)
{
    CameraChannelAttr chn_attr;
    int32_t attr_ret;
    int32_t enable_ret;

    vi_chn_fill_attr(&chn_attr, values, width, height);

    /* The enable is tried even when the attributes were refused. */
    attr_ret = QM_MPI_VI_SetChnAttr(0, cam_idx, &chn_attr);
    enable_ret = QM_MPI_VI_EnableChn(0, cam_idx);
    if ((attr_ret | enable_ret) != 0)
        printf("ERROR: create VI error! ret=%d\n", attr_ret | enable_ret);
    if (attr_ret != 0)
        note_failed_call(HERE, "QM_MPI_VI_SetChnAttr", attr_ret);
    if (enable_ret != 0)
        note_failed_call(HERE, "QM_MPI_VI_EnableChn", enable_ret);
    // Zero only if both calls succeeded. Two different failures merge into a value that is
    // neither's code, 1 and 2 into 3 for example, so use the notes above for the real ones.
    return attr_ret | enable_ret;
}

int32_t vi_chn_deinit(LogSite site, int32_t cam_idx)
{
    int32_t ret = QM_MPI_VI_DisableChn(0, cam_idx);
    DEMO_LOG_AT(site, LOG_LEVEL_ERROR, "QM_MPI_VI_DisableChn %x", ret);
    return ret;
}

int32_t vi_dev_deinit(LogSite site)
{
    int32_t ret = QM_MPI_VI_DisableDev(0);
    DEMO_LOG_AT(site, LOG_LEVEL_ERROR, "QM_MPI_VI_DisableDev %x", ret);
    return ret;
}
