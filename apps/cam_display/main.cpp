/*
 * cam_display: shows the live camera picture on a display layer.
 *
 * The camera is not bound to the display: the worker takes each frame from the camera channel,
 * sends it to channel 0 of the display layer and gives it back to the camera, until Ctrl-C.
 */
#include "demo_common.h"
#include "options.h"

#include <signal.h>
#include <cstdio>
#include <cstring>

/* The display channel is always channel 0 of the layer. */
#define VO_CHN 0

/* How long the worker's get waits for a camera frame, in milliseconds. */
#define GET_WAIT_MS 1000

/* ---- This demo's values ---- */

/* Camera channel record: the capture size comes from -w and -h; its frames go to the display, which
 * takes the planar layout. */
static const ViChannelValues VI_CHANNEL = {
    .pixel_format = KESTRUM_PIXEL_I420,
    .src_frame_rate = 0,
    .dst_frame_rate = 0,
    .buffer_count = 2,
    .depth = 4,
    .max_width = 0,
    .max_height = 0,
};

/* Written by the option parsing only, before any platform call and any thread. */
static DisplayOptions options;

static void print_usage(const char *argv0)
{
    puts("usage example:");
    printf("\t%s cam_display  -w 1024 -h 600 -I 0 -l 0 -d 0\n", argv0);
    puts("\t-w | --width: VI width, Default:1920");
    puts("\t-h | --heght: VI height, Default:1080");
    puts("\t-I | --camid: camera ctx id, Default 0. 0:qmisp_mainpath,1:qmisp_selfpath,2:qmisp_bypasspath");
    fputs("\t-l | --layer: Vo layer, Default 0. ", stdout);
    fputs("\t-d | --device: Vo device, Default 0. ", stdout);
}

static void print_settings(void)
{
    printf("#Resolution: %dx%d\n", options.width, options.height);
    printf("#CameraIdx: %d\n\n", options.cam_idx);
    printf("#Vo Layer: %d\n\n", options.vo_layer);
    printf("#Vo Devices: %d\n\n", options.vo_dev);
}

/* Binds the layer to the device and brings device, layer and channel 0 up, each the capture size.
 * The first failing step ends it; nothing done before is undone. Returns 0, or the status of the
 * step that failed, which is noted as the run's failed step. */
static int32_t vo_init(int32_t vo_dev, int32_t vo_layer, int32_t width, int32_t height)
{
    VoPublicAttr pub_attr;
    VoLayerAttr layer_attr;
    VoChannelAttr chn_attr;
    int32_t ret;

    /* Layer onto the device. */
    ret = QM_MPI_VO_BindLayer(vo_layer, vo_dev, VO_BIND_VIDEO);
    if (ret != 0) {
        DEMO_LOG(LOG_LEVEL_ERROR, "QM_MPI_VO_BindLayer failed, ret = %x", ret);
        note_failed_call(HERE, "QM_MPI_VO_BindLayer", ret);
        return ret;
    }

    /* Device: its panel interface and timing, a black background. */
    memset(&pub_attr, 0, sizeof(pub_attr));
    pub_attr.background_color = 0;
    pub_attr.interface_type = VO_INTF_PANEL;
    pub_attr.interface_sync = VO_SYNC_PANEL_NATIVE;
    ret = QM_MPI_VO_SetPubAttr(vo_dev, &pub_attr);
    if (ret != 0) {
        DEMO_LOG(LOG_LEVEL_ERROR, "QM_MPI_VO_SetPubAttr failed, ret = %x", ret);
        note_failed_call(HERE, "QM_MPI_VO_SetPubAttr", ret);
        return ret;
    }

    /* Device on. */
    ret = QM_MPI_VO_Enable(vo_dev);
    if (ret != 0) {
        DEMO_LOG(LOG_LEVEL_ERROR, "QM_MPI_VO_Enable failed, ret = %x", ret);
        note_failed_call(HERE, "QM_MPI_VO_Enable", ret);
        return ret;
    }

    /* Layer: shown at the origin, picture and display area both the capture size. */
    memset(&layer_attr, 0, sizeof(layer_attr));
    layer_attr.disp_x = 0;
    layer_attr.disp_y = 0;
    layer_attr.disp_width = width;
    layer_attr.disp_height = height;
    layer_attr.image_width = width;
    layer_attr.image_height = height;
    layer_attr.frame_rate = 25;
    layer_attr.pixel_format = VO_LAYER_FORMAT_YUV420;
    layer_attr.buffer_mode = VO_LAYER_DOUBLE_BUFFER;
    ret = QM_MPI_VO_SetLayerAttr(vo_layer, &layer_attr);
    if (ret != 0) {
        DEMO_LOG(LOG_LEVEL_ERROR, "QM_MPI_VO_SetLayerAttr failed, ret = %x", ret);
        note_failed_call(HERE, "QM_MPI_VO_SetLayerAttr", ret);
        return ret;
    }

    /* How the layer combines its channels; a failure does not stop the steps after it. */
    const int32_t splice_ret = QM_MPI_VO_SetLayerSpliceMode(vo_layer, VO_SPLICE_TILE);
    if (splice_ret != 0)
        note_failed_call(HERE, "QM_MPI_VO_SetLayerSpliceMode", splice_ret);

    /* Layer on. */
    ret = QM_MPI_VO_EnableLayer(vo_layer);
    if (ret != 0) {
        DEMO_LOG(LOG_LEVEL_ERROR, "QM_MPI_VO_EnableLayer failed, ret = %x", ret);
        note_failed_call(HERE, "QM_MPI_VO_EnableLayer", ret);
        return ret;
    }

    /* Channel 0: the whole layer, opaque. */
    memset(&chn_attr, 0, sizeof(chn_attr));
    chn_attr.priority = 1;
    chn_attr.rect_x = 0;
    chn_attr.rect_y = 0;
    chn_attr.rect_width = width;
    chn_attr.rect_height = height;
    chn_attr.alpha = VO_ALPHA_OPAQUE;
    ret = QM_MPI_VO_SetChnAttr(vo_layer, VO_CHN, &chn_attr);
    if (ret != 0) {
        DEMO_LOG(LOG_LEVEL_ERROR, "QM_MPI_VO_SetChnAttr failed, ret = %x", ret);
        note_failed_call(HERE, "QM_MPI_VO_SetChnAttr", ret);
        return ret;
    }

    /* Channel on: frames sent to it now reach the display. */
    ret = QM_MPI_VO_EnableChn(vo_layer, VO_CHN);
    if (ret != 0) {
        DEMO_LOG(LOG_LEVEL_ERROR, "QM_MPI_VO_EnableChn failed, ret = %x", ret);
        note_failed_call(HERE, "QM_MPI_VO_EnableChn", ret);
        return ret;
    }
    DEMO_LOG(LOG_LEVEL_ERROR, "Create vo [dev: %d, layer: %d, chn: %d] success!", vo_dev, vo_layer, VO_CHN);
    return splice_ret;
}

/* Takes the display path down in reverse order, from the channel to the binding, then closes the
 * display. It does not know how far vo_init got: the first failing step ends it. */
static void vo_deinit(int32_t vo_dev, int32_t vo_layer)
{
    int32_t ret;

    ret = QM_MPI_VO_DisableChn(vo_layer, VO_CHN);
    if (ret != 0) {
        DEMO_LOG(LOG_LEVEL_ERROR, "QM_MPI_VO_DisableChn failed, ret = %x", ret);
        return;
    }
    ret = QM_MPI_VO_DisableLayer(vo_layer);
    if (ret != 0) {
        DEMO_LOG(LOG_LEVEL_ERROR, "QM_MPI_VO_DisableLayer failed, ret = %x", ret);
        return;
    }
    ret = QM_MPI_VO_Disable(vo_dev);
    if (ret != 0) {
        DEMO_LOG(LOG_LEVEL_ERROR, "QM_MPI_VO_Disable failed, ret = %x", ret);
        return;
    }
    ret = QM_MPI_VO_UnBindLayer(vo_layer, vo_dev);
    if (ret != 0) {
        DEMO_LOG(LOG_LEVEL_ERROR, "QM_MPI_VO_UnBindLayer failed, ret = %x", ret);
        return;
    }
    /* Its status is not examined. */
    QM_MPI_VO_CloseFd();
    DEMO_LOG(LOG_LEVEL_ERROR, "Destroy vo [dev: %d, layer: %d, chn: %d] success!", vo_dev, vo_layer, VO_CHN);
}

/* The worker: relays every camera frame to the display and gives it back, until quit_flag. */
static void *GetMediaBuffer0(void *arg)
{
    CameraFrame frame; /* filled by the camera, passed on unchanged */
    int32_t ret;

    (void)arg;
    print_banner(__func__);
    while (!quit_flag.load()) {
        /* A failed get or release waits out the rest of the get's bound: a call that fails at once is
         * not tried again at once. */
        const int64_t get_start_us = get_now_us();
        ret = QM_MPI_VI_GetChnFrame(0, options.cam_idx, &frame, GET_WAIT_MS);
        if (ret != 0) {
            DEMO_LOG(LOG_LEVEL_ERROR, "QM_MPI_VI_GetChnFrame timeout %x", ret);
            wait_out_get(get_start_us, GET_WAIT_MS);
            continue;
        }
        /* A frame the display refuses is released all the same. */
        QM_MPI_VO_SendFrame(options.vo_layer, VO_CHN, &frame, -1);
        ret = QM_MPI_VI_ReleaseChnFrame(0, options.cam_idx, &frame);
        if (ret != 0) {
            DEMO_LOG(LOG_LEVEL_ERROR, "QM_MPI_VI_ReleaseChnFrame fail %x", ret);
            wait_out_get(get_start_us, GET_WAIT_MS);
        }
    }
    return nullptr;
}

int main(int argc, char *argv[])
{
    WorkerThread worker = {};
    int32_t run_status;
    int ret;

    /* 1. Descriptors 0 to 2 open (on /dev/null where closed), standard output line-buffered, and a
     * file-size limit failing a write (EFBIG) instead of killing the program halfway through a frame. */
    open_standard_streams();
    signal(SIGXFSZ, SIG_IGN);

    /* 2. Settings from the command line; anything else prints the usage text and ends here. */
    const OptionsOutcome outcome = parse_options(argc, argv, &options);
    if (outcome != OPTIONS_READ) {
        print_usage(argv[0]);
        return finish_output(outcome == OPTIONS_HELP ? EXIT_STATUS_OK : EXIT_STATUS_USAGE);
    }

    /* 3. Settings report. */
    print_settings();

    /* 4. From here on Ctrl-C (or SIGTERM, SIGHUP) only asks the run to stop. */
    install_signal_handlers();

    /* 5. Platform up; without it there is nothing to build or take down. */
    if (QM_MPI_SYS_Init() != 0) {
        DEMO_LOG(LOG_LEVEL_ERROR, "qm mpi sys init fail!");
        run_status = -1;
        goto exit_report;
    }

    /* 6. Camera device 0 and the camera channel; a failure is printed and the run goes on. */
    vi_dev_init();
    vi_chn_init(&VI_CHANNEL, options.cam_idx, options.width, options.height);

    /* 7. Display path: device, layer and channel 0; the run goes on whatever its outcome. */
    vo_init(options.vo_dev, options.vo_layer, options.width, options.height);

    /* 8. The worker relays the frames; should it not start, the run ends at once. */
    ret = worker_start(HERE, &worker, GetMediaBuffer0, nullptr);
    if (ret != 0) {
        DEMO_LOG(LOG_LEVEL_ERROR, "pthread_create GetMediaBuffer0 failed: %d", ret);
        DEMO_LOG(LOG_LEVEL_ERROR, "pthread_create: %s", worker.cause);
        quit_flag.store(true);
    }

    /* 9. Relay until Ctrl-C, then wait for the worker's last pass. */
    wait_for_quit(50000);
    worker_join(&worker);

    /* 10. Camera channel and device down; the device's status is the run status. */
    vi_chn_deinit(HERE, options.cam_idx);
    run_status = vi_dev_deinit(HERE);

    /* 11. Display path down. */
    vo_deinit(options.vo_dev, options.vo_layer);

exit_report:
    /* 12. Exit report, platform down; its failure means a file it wrote for the run is incomplete. */
    DEMO_LOG(LOG_LEVEL_ERROR, "test running exit:%d", run_status);
    ret = QM_MPI_SYS_Exit();
    if (ret != 0)
        note_failed_call(HERE, "QM_MPI_SYS_Exit", ret);
    return finish_output(exit_status_of_run(run_status));
}
