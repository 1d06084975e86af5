/*
 * cam_motion_detect: the camera channel bound to the platform's motion detector. A worker thread
 * takes every result set the detector reports, prints each detected region and gives the set back,
 * until Ctrl-C.
 */
#include "demo_common.h"
#include "options.h"

#include <signal.h>
#include <cstdio>
#include <cstring>

/* The detector channel of this demo. */
#define IVS_CHN 0

/* The worker's get waits without bound. */
#define GET_WAIT_MS -1

/* ---- This demo's values ---- */

/* Camera channel record: the capture size comes from -w and -h. */
static const ViChannelValues VI_CHANNEL = {
    .pixel_format = KESTRUM_PIXEL_NV12,
    .src_frame_rate = 0,
    .dst_frame_rate = 0,
    .buffer_count = 2,
    .depth = 4,
    .max_width = 0,
    .max_height = 0,
};

static void print_usage(const char *program)
{
    puts("usage example:");
    printf("\t%s -I 0 -w 1920 -h 1080\n", program);
    puts("\t-w | --width: VI width, Default:1920");
    puts("\t-h | --heght: VI height, Default:1080");
    puts("\t-I | --camid: camera ctx id, Default 0. 0:qmisp_mainpath,1:qmisp_selfpath,2:qmisp_bypasspath");
}

/* Detector channel 0 analysing pictures of width x height: 0, or -1 when it was not created. */
static int32_t create_ivs(int32_t width, int32_t height)
{
    IvsChannelAttr ivs_attr;
    int32_t ret;

    memset(&ivs_attr, 0, sizeof(ivs_attr));
    ivs_attr.mode = 3;
    ivs_attr.width = width;
    ivs_attr.height = height;
    ivs_attr.threshold = 30;
    ivs_attr.reference = 1;
    ivs_attr.min_region_cells = 5;
    ivs_attr.frame_interval = 1;
    ivs_attr.join_distance = 1;
    ivs_attr.learn_shift = 7;

    ret = QM_MPI_IVS_CreateChn(IVS_CHN, &ivs_attr);
    if (ret != 0) {
        DEMO_LOG(LOG_LEVEL_ERROR, "ivs create failed:%x", ret);
        note_failed_call(HERE, "QM_MPI_IVS_CreateChn", ret);
        return -1;
    }
    return 0;
}

/* Worker: prints the regions of every valid result set and releases every set it obtained. */
static void *GetMediaBuffer0(void *arg)
{
    IvsResults results;
    uint32_t i;
    int32_t ret;

    (void)arg;
    print_banner(__func__);
    while (!quit_flag.load()) {
        memset(&results, 0, sizeof(results));
        /* Without a bound: the platform gives up after a second in which nothing feeds the channel. A
         * failed get or release waits out that second: a call that fails at once is not tried again
         * at once. */
        const int64_t get_start_us = get_now_us();
        ret = QM_MPI_IVS_GetResults(IVS_CHN, &results, GET_WAIT_MS);
        if (ret != 0) {
            DEMO_LOG(LOG_LEVEL_ERROR, "QM_MPI_IVS_GetResults fail %x", ret);
            wait_out_get(get_start_us, GET_WAIT_MS);
            continue;
        }
        if (results.result == 1) {
            for (i = 0; i < results.block->region_count; i++) {
                const IvsRegion *region = &results.block->regions[i];
                printf("%d: [%d, %d, %d, %d]\n", static_cast<int>(i), region->left, region->top, region->right,
                       region->bottom);
            }
        }
        if (QM_MPI_IVS_ReleaseResults(IVS_CHN, &results) != 0)
            wait_out_get(get_start_us, GET_WAIT_MS);
    }
    return nullptr;
}

int main(int argc, char *argv[])
{
    MotionDetectOptions options;
    int32_t run_status = -1;
    BindPoint src_point;
    BindPoint dst_point;
    WorkerThread worker = {};
    int32_t ret;

    /* 1. Descriptors 0 to 2 open (on /dev/null where closed), standard output line-buffered, and a
     * file-size limit failing a write (EFBIG) instead of killing the program halfway through a frame. */
    open_standard_streams();
    signal(SIGXFSZ, SIG_IGN);

    /* 2. Options: anything not handled prints the usage text and ends the program. */
    const OptionsOutcome outcome = parse_options(argc, argv, &options);
    if (outcome != OPTIONS_READ) {
        print_usage(argv[0]);
        return finish_output(outcome == OPTIONS_HELP ? EXIT_STATUS_OK : EXIT_STATUS_USAGE);
    }

    /* 3. Settings report. */
    printf("#Resolution: %dx%d\n", options.width, options.height);
    printf("#CameraIdx: %d\n\n", options.cam_idx);

    /* 4. From here on Ctrl-C (or SIGTERM, SIGHUP) only asks the program to stop. */
    install_signal_handlers();

    /* 5. Platform. */
    if (QM_MPI_SYS_Init() != 0) {
        DEMO_LOG(LOG_LEVEL_ERROR, "qm mpi sys init fail!");
        goto exit_report;
    }

    /* 6. Camera device 0 and the chosen channel; a failure is printed and the run goes on. */
    vi_dev_init();
    vi_chn_init(&VI_CHANNEL, options.cam_idx, options.width, options.height);

    /* 7. Detector channel 0, analysing the camera's picture size. */
    create_ivs(options.width, options.height);

    /* 8. Camera channel into the detector. */
    src_point = {MOD_ID_VI, 0, options.cam_idx};
    dst_point = {MOD_ID_IVS, 0, IVS_CHN};
    printf("bind VI channel %d to IVS channel %d\n", options.cam_idx, IVS_CHN);
    ret = QM_MPI_SYS_Bind(&src_point, &dst_point);
    if (ret != 0) {
        DEMO_LOG(LOG_LEVEL_ERROR, "QM_MPI_SYS_Bind VI to IVS fail");
        run_status = ret;
        goto exit_report;
    }

    /* 9. Worker, then wait for Ctrl-C. */
    ret = worker_start(HERE, &worker, GetMediaBuffer0, nullptr);
    if (ret != 0) {
        DEMO_LOG(LOG_LEVEL_ERROR, "pthread_create GetMediaBuffer0 fail %d", ret);
        DEMO_LOG(LOG_LEVEL_ERROR, "pthread_create: %s", worker.cause);
    } else {
        wait_for_quit(5000);
    }
    worker_join(&worker);

    /* 10. Teardown in reverse order. */
    ret = QM_MPI_SYS_UnBind(&src_point, &dst_point);
    if (ret != 0)
        DEMO_LOG(LOG_LEVEL_ERROR, "QM_MPI_SYS_UnBind fail %x", ret);
    ret = QM_MPI_IVS_DestroyChn(IVS_CHN);
    if (ret != 0)
        DEMO_LOG(LOG_LEVEL_ERROR, "QM_MPI_IVS_DestroyChn fail %x", ret);
    vi_chn_deinit(HERE, options.cam_idx);
    run_status = vi_dev_deinit(HERE);

exit_report:
    /* 11. Exit report, platform down; its failure means a file it wrote for the run is incomplete. */
    DEMO_LOG(LOG_LEVEL_ERROR, "test running exit:%d", run_status);
    ret = QM_MPI_SYS_Exit();
    if (ret != 0)
        note_failed_call(HERE, "QM_MPI_SYS_Exit", ret);
    return finish_output(exit_status_of_run(run_status));
}
