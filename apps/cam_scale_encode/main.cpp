/*
 * cam_scale_encode: the camera feeds scaler group 0, the scaler feeds encoder channel 0, and the
 * worker logs every encoded frame and writes the stream to a file.
 *
 *   cam_scale_encode -I 0 -W 1920 -H 1080 -w 1280 -h 720 -e h264 -o /tmp/venc.h264
 *
 * The camera captures at -W x -H; the scaler and the encoder work at -w x -h. The file holds the
 * encoder's packs back to back, nothing else: a raw H.264/H.265 stream or a sequence of JPEGs.
 */
#include "demo_common.h"
#include "options.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

/* 32 '=', the name, 34 '=': this demo's banner of its set-up steps. */
static void print_wide_banner(const char *name)
{
    printf("================================%s==================================\n", name);
}

/* ---- This demo's values ---- */

/* Camera channel record: the capture size comes from -W and -H. */
static const ViChannelValues VI_CHANNEL = {
    .pixel_format = KESTRUM_PIXEL_NV12,
    .src_frame_rate = 0,
    .dst_frame_rate = 0,
    .buffer_count = 2,
    .depth = 4,
    .max_width = 0,
    .max_height = 0,
};

/* Encoder channel record: the picture size is the scaler's output (-w, -h), without a maximum. */
static const VencChannelValues VENC_CHANNEL = {
    .max_width = 0,
    .max_height = 0,
    .codec_profile = 0,
    .stream_depth = 2,
    .wrap_input = 0,
    .buffer_from_max_size = false,
    .halve_signed = true,
};

/* The worker waits for each stream without bound and reports a failed get. */
static const StreamLoopBehaviour STREAM_LOOP = {
    .wait_ms = -1,
    .use_printf = false,
    .report_failed_get = true,
};

/* The worker's pause at the end of each pass. */
#define PASS_PAUSE_US 10000

/* Set by main before the worker starts; the file then belongs to the worker, which closes it. */
static int32_t frame_budget = -1;
static FILE *output_file = nullptr;
static const char *output_path = nullptr;

static void print_usage(const char *argv0)
{
    puts("usage example:");
    printf("\t%s -I 0 -W 1920 -H 1080 -w 1280 -h 720 -e h264 -o /tmp/venc.h264\n", argv0);
    puts("\t-W | --width: VI width, Default:1920");
    puts("\t-H | --heght: VI height, Default:1080");
    puts("\t-w | --disp_width: VPSS width, Default:1280");
    puts("\t-h | --disp_height: VPSS height, Default:720");
    puts("\t-c | --frame_cnt: frame number of output, Default:-1");
    puts("\t-I | --camid: camera ctx id, Default 0. 0:qmisp_mainpath,1:qmisp_selfpath,2:qmisp_bypasspath");
    puts("\t-e | --encode: encode type, Default:h264, Value:h264, h265, mjpeg");
    puts("\t-o: output path, Default:NULL");
}

/* Scaler group 0 created, channel chn set to width x height and enabled, the group started: 0, or
 * the status of the first call that failed, which is also noted as the run's failed step. */
static int32_t test_vpss_init(int32_t chn, int32_t width, int32_t height)
{
    VpssGroupAttr grp_attr;
    VpssChannelAttr chn_attr;
    int32_t ret;

    print_wide_banner(__func__);

    memset(&grp_attr, 0, sizeof(grp_attr));
    grp_attr.max_width = 4096;
    grp_attr.max_height = 4096;
    grp_attr.pixel_format = KESTRUM_PIXEL_NV12;
    grp_attr.src_frame_rate = -1;
    grp_attr.dst_frame_rate = -1;
    grp_attr.compress_mode = 0;

    memset(&chn_attr, 0, sizeof(chn_attr));
    chn_attr.mode = 0;
    chn_attr.width = width;
    chn_attr.height = height;
    chn_attr.pixel_format = KESTRUM_PIXEL_NV12;
    chn_attr.compress_mode = 0;
    chn_attr.src_frame_rate = -1;
    chn_attr.dst_frame_rate = -1;

    ret = QM_MPI_VPSS_CreateGrp(0, &grp_attr);
    if (ret != 0) {
        note_failed_call(HERE, "QM_MPI_VPSS_CreateGrp", ret);
        return ret;
    }
    ret = QM_MPI_VPSS_SetChnAttr(0, chn, &chn_attr);
    if (ret != 0) {
        note_failed_call(HERE, "QM_MPI_VPSS_SetChnAttr", ret);
        return ret;
    }
    ret = QM_MPI_VPSS_EnableChn(0, chn);
    if (ret != 0) {
        note_failed_call(HERE, "QM_MPI_VPSS_EnableChn", ret);
        return ret;
    }
    ret = QM_MPI_VPSS_StartGrp(0);
    if (ret != 0)
        note_failed_call(HERE, "QM_MPI_VPSS_StartGrp", ret);
    return ret;
}

/* The stream file, created or emptied. A FIFO waits here for its reader (Ctrl-C, not yet handled by
 * the program, ends the wait); once open, the file is watched as standard output is, so that a reader
 * that stops reading never holds the run's end. */
static FILE *open_output_file(const char *path)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    FILE *file = fdopen(fd, "wb");
    if (!file) {
        close(fd);
        return nullptr;
    }
    watch_output_file(file);
    return file;
}

/* The worker: every encoded frame is written to the output file (when there is one), logged and
 * released, until Ctrl-C or until more frames than the budget have arrived; then it closes the file.
 * A failed get costs one pass, whose pause keeps it from being tried again at once. */
static void *GetMediaBuffer0(void *arg)
{
    StreamLoop loop;

    (void)arg;
    print_banner(__func__);
    if (stream_loop_open(HERE, &loop, &STREAM_LOOP, nullptr, output_file, output_path, nullptr)) {
        while (!quit_flag.load()) {
            stream_loop_take_frame(HERE, &loop);
            /* Budget used up: the pause still comes, and the loop ends at its next look at the flag. */
            if (frame_count_exceeds(loop.loop_count, frame_budget))
                quit_flag.store(true);
            usleep(PASS_PAUSE_US);
        }
    }
    stream_loop_close(&loop, true);
    return nullptr;
}

int main(int argc, char *argv[])
{
    ScaleEncodeOptions options;
    BindPoint vi_point, vpss_point, venc_point;
    EncoderChannelAttr venc_attr;
    WorkerThread worker = {};
    int32_t run_status;
    int32_t ret;

    /* 1. Descriptors 0 to 2 open (on /dev/null where closed), standard output line-buffered, and a
     * file-size limit failing a write (EFBIG) instead of killing the program halfway through a frame. */
    open_standard_streams();
    signal(SIGXFSZ, SIG_IGN);

    /* 2. Options: anything not handled prints the usage text and ends the program. */
    const OptionsOutcome outcome = parse_options(argc, argv, &options);
    if (outcome == OPTIONS_INVALID_CODEC) {
        puts("ERROR: Invalid encoder type.");
        return finish_output(EXIT_STATUS_USAGE);
    }
    if (outcome != OPTIONS_READ) {
        print_usage(argv[0]);
        return finish_output(outcome == OPTIONS_HELP ? EXIT_STATUS_OK : EXIT_STATUS_USAGE);
    }
    frame_budget = options.frame_budget;
    output_path = options.output_path;

    /* The ports of both links, filled now so that every unbind of the teardown names real ports. */
    vi_point = {MOD_ID_VI, 0, options.cam_idx};
    vpss_point = {MOD_ID_VPSS, 0, 0};
    venc_point = {MOD_ID_VENC, 0, 0};

    /* 3. Settings report. */
    printf("#CodecName:%s\n", options.codec_name);
    printf("#INPUT Resolution: %dx%d\n", options.vi_width, options.vi_height);
    printf("#VPSS Resolution: %dx%d\n", options.vpss_width, options.vpss_height);
    printf("#Output Path: %s\n", output_path ? output_path : "(null)");
    printf("#CameraIdx: %d\n\n", options.cam_idx);
    printf("#Frame Count to save: %d\n", frame_budget);

    /* 4. The output file, created or truncated, before any platform call. */
    if (output_path) {
        output_file = open_output_file(output_path);
        if (!output_file) {
            const int error = errno;
            printf("ERROR: open file: %s fail, exit\n", output_path);
            /* The line above never says why; memory is one cause among others. */
            fprintf(stderr, "open file %s: %s\n", output_path, strerror(error));
            return finish_output(EXIT_STATUS_FAILED);
        }
    }

    /* 5. From here on Ctrl-C (or SIGTERM, SIGHUP) only asks the run to end. */
    install_signal_handlers();

    /* 6. Platform; without it the teardown still runs, and the run status it gives cannot tell. */
    ret = QM_MPI_SYS_Init();
    if (ret != 0) {
        DEMO_LOG(LOG_LEVEL_ERROR, "qm mpi sys init fail!");
        note_failed_call(HERE, "QM_MPI_SYS_Init", ret);
        goto teardown;
    }

    /* 7. Camera device 0 and channel cam_idx at the capture size; a failure is printed and the run
     * goes on. */
    vi_dev_init();
    print_wide_banner("vi_chn_init");
    vi_chn_init(&VI_CHANNEL, options.cam_idx, options.vi_width, options.vi_height);

    /* 8. Scaler group 0, channel 0 at the output size. */
    test_vpss_init(0, options.vpss_width, options.vpss_height);

    /* 9. Encoder channel 0 at the output size, receiving without limit. */
    print_wide_banner("test_venc_init");
    test_venc_init(&VENC_CHANNEL, &venc_attr, options.codec_type, options.vpss_width, options.vpss_height, -1);

    /* 10. Camera to scaler, scaler to encoder; a failed bind goes to the teardown, whose run status
     * cannot tell. */
    puts("====QM_MPI_SYS_Bind vi0 to vpss0====");
    ret = QM_MPI_SYS_Bind(&vi_point, &vpss_point);
    if (ret != 0) {
        DEMO_LOG(LOG_LEVEL_ERROR, "bind 0 ch vpss failed");
        note_failed_call(HERE, "QM_MPI_SYS_Bind", ret);
        goto teardown;
    }
    puts("====QM_MPI_SYS_Bind vpss0 to venc0====");
    ret = QM_MPI_SYS_Bind(&vpss_point, &venc_point);
    if (ret != 0) {
        DEMO_LOG(LOG_LEVEL_ERROR, "bind 1 ch venc failed");
        note_failed_call(HERE, "QM_MPI_SYS_Bind", ret);
        goto teardown;
    }

    /* 11. The worker drains the encoder until Ctrl-C or the budget; main waits, then joins it. */
    ret = worker_start(HERE, &worker, GetMediaBuffer0, nullptr);
    if (ret != 0) {
        DEMO_LOG(LOG_LEVEL_ERROR, "pthread_create GetMediaBuffer0 fail %d", ret);
        DEMO_LOG(LOG_LEVEL_ERROR, "pthread_create: %s", worker.cause);
    } else {
        wait_for_quit(50000);
    }
    worker_join(&worker);

teardown:
    /* 12. Teardown in reverse order, on every path that started the platform. */
    ret = QM_MPI_SYS_UnBind(&vpss_point, &venc_point);
    if (ret != 0)
        DEMO_LOG(LOG_LEVEL_ERROR, "QM_MPI_SYS_UnBind fail %x", ret);
    ret = QM_MPI_SYS_UnBind(&vi_point, &vpss_point);
    if (ret != 0)
        DEMO_LOG(LOG_LEVEL_ERROR, "QM_MPI_SYS_UnBind fail %x", ret);
    vi_chn_deinit(HERE, options.cam_idx);
    QM_MPI_VPSS_StopGrp(0);
    QM_MPI_VPSS_DestroyGrp(0); /* also takes its channel down */
    ret = venc_deinit(HERE);
    if (ret != 0)
        return finish_output(exit_status_of_stop(ret));
    run_status = vi_dev_deinit(HERE);

    /* 13. Exit report, platform down; its failure means a file it wrote for the run is incomplete. */
    DEMO_LOG(LOG_LEVEL_ERROR, "test running exit:%d", run_status);
    ret = QM_MPI_SYS_Exit();
    if (ret != 0)
        note_failed_call(HERE, "QM_MPI_SYS_Exit", ret);
    return finish_output(exit_status_of_run(run_status));
}
