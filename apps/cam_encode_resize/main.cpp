/*
 * cam_encode_resize: the camera bound to the video encoder. Every encoded frame is logged with its
 * delay, and every 100 frames the worker moves the capture and encoding size to the next of nine
 * sizes: it unbinds camera and encoder, gives both their new attributes and binds them again.
 */
#include "demo_common.h"
#include "options.h"

#include <signal.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

#define RESOLUTION_COUNT 9
#define FRAMES_PER_RESOLUTION 100

/* ---- This demo's values ---- */

/* Camera channel record: the capture size comes from -w and -h, within the sensor's 2304x1296. */
static const ViChannelValues VI_CHANNEL = {
    .pixel_format = KESTRUM_PIXEL_NV12,
    .src_frame_rate = -1,
    .dst_frame_rate = -1,
    .buffer_count = 2,
    .depth = 4,
    .max_width = 2304,
    .max_height = 1296,
};

/* Encoder channel record: sized for the largest picture of the resolution table, its buffer too. */
static const VencChannelValues VENC_CHANNEL = {
    .max_width = 2304,
    .max_height = 1296,
    .codec_profile = 100,
    .stream_depth = 2,
    .wrap_input = 0,
    .buffer_from_max_size = true,
    .halve_signed = true,
};

/* The worker waits half a second at most for each stream and reports no failed get. */
static const StreamLoopBehaviour STREAM_LOOP = {
    .wait_ms = 500,
    .use_printf = false,
    .report_failed_get = false,
};

/* The worker's two pauses of each pass: after the resolution check, and at the end of the pass. */
#define RESOLUTION_PAUSE_US 10000
#define PASS_PAUSE_US 10000

/* Main's settings that the worker reads once, at its start: its argument. */
typedef struct WorkerArgument {
    int32_t codec_type;
    int32_t cam_idx;
} WorkerArgument;

typedef struct Resolution {
    int32_t width;
    int32_t height;
} Resolution;

static const Resolution resolution_table[RESOLUTION_COUNT] = {
    {1920, 1080}, {1280, 720}, {720, 576}, {640, 480}, {640, 360}, {512, 288}, {480, 320}, {320, 240}, {2304, 1296},
};

/* Read by the worker's stream loop; written only from the options, before the worker starts. */
static int32_t frame_budget = -1;

static void print_usage(const char *argv0)
{
    puts("usage example:");
    printf("\t%s -I 0 -w 1920 -h 1080 -o /tmp/venc.h264\n", argv0);
    puts("\t-w | --width: VI width, Default:1920");
    puts("\t-h | --heght: VI height, Default:1080");
    puts("\t-c | --frame_cnt: frame number of output, Default:150");
    puts("\t-I | --camid: camera ctx id, Default 0. 0:qmisp_mainpath,1:qmisp_selfpath,2:qmisp_bypasspath");
    puts("\t-e | --encode: encode type, Default:h264, Value:h264, h265, mjpeg");
}

/* The worker: drains the encoder, logging every frame, and every 100 frames (and on every pass
 * before the first) moves camera and encoder to the next size of the table: unbind, new encoder and
 * camera attributes, bind again. Until Ctrl-C or until more frames than the budget have arrived. A
 * failed get costs one pass: each pass pauses anyway. */
static void *GetMediaBuffer0(void *arg)
{
    const WorkerArgument *worker_arg = static_cast<const WorkerArgument *>(arg);
    const BindPoint src = {MOD_ID_VI, 0, worker_arg->cam_idx};
    const BindPoint dst = {MOD_ID_VENC, 0, 0};
    uint32_t table_pos = 0;
    EncoderChannelAttr venc_attr; /* the worker's own records of the resolution changes */
    CameraChannelAttr vi_attr;
    StreamLoop loop;
    int32_t width;
    int32_t height;
    int32_t ret;

    print_banner(__func__);
    memset(&venc_attr, 0, sizeof(venc_attr));
    memset(&vi_attr, 0, sizeof(vi_attr));
    if (stream_loop_open(HERE, &loop, &STREAM_LOOP, nullptr, nullptr, nullptr, nullptr)) {
        while (!quit_flag.load()) {
            stream_loop_take_frame(HERE, &loop);

            if (loop.loop_count % FRAMES_PER_RESOLUTION == 0) {
                puts("===change resolution===");
                if (table_pos >= RESOLUTION_COUNT)
                    table_pos = 0;

                ret = QM_MPI_SYS_UnBind(&src, &dst);
                if (ret != 0)
                    DEMO_LOG(LOG_LEVEL_ERROR, "QM_MPI_SYS_UnBind fail %x", ret);

                width = resolution_table[table_pos].width;
                height = resolution_table[table_pos].height;

                venc_attr.codec_type = worker_arg->codec_type;
                venc_attr.max_width = VENC_CHANNEL.max_width;
                venc_attr.max_height = VENC_CHANNEL.max_height;
                venc_attr.width = width;
                venc_attr.height = height;
                venc_attr.vir_width = width;
                venc_attr.vir_height = height;
                venc_attr.rc_mode = VENC_RC_MODE;
                venc_attr.gop = VENC_GOP;
                venc_attr.bit_rate_kbps = VENC_BIT_RATE;
                QM_MPI_VENC_SetChnAttr(0, &venc_attr);

                vi_attr.width = width;
                vi_attr.height = height;
                vi_attr.src_frame_rate = VI_CHANNEL.src_frame_rate;
                vi_attr.dst_frame_rate = VI_CHANNEL.dst_frame_rate;
                vi_attr.max_width = VI_CHANNEL.max_width;
                vi_attr.max_height = VI_CHANNEL.max_height;
                ret = QM_MPI_VI_SetChnAttr(0, worker_arg->cam_idx, &vi_attr);
                if (ret != 0)
                    DEMO_LOG(LOG_LEVEL_DEBUG, "QM_MPI_VI_SetChnAttr %d x %d fail, ret: %x", width, height, ret);
                else
                    DEMO_LOG(LOG_LEVEL_DEBUG, "====QM_MPI_VI_SetChnAttr %d x %d success====", width, height);

                /* The run goes on, but the encoder is fed no more until a later change binds again. */
                ret = QM_MPI_SYS_Bind(&src, &dst);
                if (ret != 0) {
                    DEMO_LOG(LOG_LEVEL_ERROR, "bind %x ch venc failed", ret);
                    note_failed_call(HERE, "QM_MPI_SYS_Bind", ret);
                }

                table_pos++;
            }
            usleep(RESOLUTION_PAUSE_US);

            if (frame_count_exceeds(loop.loop_count, frame_budget)) {
                quit_flag.store(true);
                break;
            }
            usleep(PASS_PAUSE_US);
        }
    }
    stream_loop_close(&loop, false);
    return nullptr;
}

int main(int argc, char *argv[])
{
    EncodeResizeOptions options;
    WorkerArgument worker_arg;
    EncoderChannelAttr venc_attr;
    BindPoint src;
    BindPoint dst;
    WorkerThread worker = {};
    int32_t run_status = -1;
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
    worker_arg.codec_type = options.codec_type;
    worker_arg.cam_idx = options.cam_idx;

    /* 3. Settings report. */
    printf("#CodecName:%s\n", options.codec_name);
    printf("#Resolution: %dx%d\n", options.width, options.height);
    printf("#CameraIdx: %d\n\n", worker_arg.cam_idx);
    printf("#Frame Count to save: %d\n", frame_budget);

    /* 4. From here on Ctrl-C (or SIGTERM, SIGHUP) only sets quit_flag. */
    install_signal_handlers();

    /* 5. Platform. */
    if (QM_MPI_SYS_Init() != 0) {
        DEMO_LOG(LOG_LEVEL_ERROR, "qm mpi sys init fail!");
        goto exit_report;
    }

    /* 6. Camera input: device 0 and the chosen channel; a failure is printed and the run goes on. */
    vi_dev_init();
    vi_chn_init(&VI_CHANNEL, worker_arg.cam_idx, options.width, options.height);

    /* 7. Encoder channel 0, receiving without limit. */
    print_banner("test_venc_init");
    test_venc_init(&VENC_CHANNEL, &venc_attr, worker_arg.codec_type, options.width, options.height, -1);

    /* 8. Camera channel to encoder channel. */
    src = {MOD_ID_VI, 0, worker_arg.cam_idx};
    dst = {MOD_ID_VENC, 0, 0};
    puts("====QM_MPI_SYS_Bind vi0 to venc0====");
    ret = QM_MPI_SYS_Bind(&src, &dst);
    if (ret != 0) {
        DEMO_LOG(LOG_LEVEL_ERROR, "bind 0 ch venc failed");
        run_status = ret;
        goto exit_report;
    }

    /* 9. The worker drains the encoder and changes the resolution; wait for the stop flag. */
    ret = worker_start(HERE, &worker, GetMediaBuffer0, &worker_arg);
    if (ret != 0) {
        DEMO_LOG(LOG_LEVEL_ERROR, "pthread_create GetMediaBuffer0 fail %d", ret);
        DEMO_LOG(LOG_LEVEL_ERROR, "pthread_create: %s", worker.cause);
    } else {
        wait_for_quit(50000);
    }
    worker_join(&worker);

    /* 10. Teardown in reverse order; a failed stop of the encoder ends main with its status. */
    ret = QM_MPI_SYS_UnBind(&src, &dst);
    if (ret != 0)
        DEMO_LOG(LOG_LEVEL_ERROR, "QM_MPI_SYS_UnBind fail %x", ret);
    vi_chn_deinit(HERE, worker_arg.cam_idx);
    ret = venc_deinit(HERE);
    if (ret != 0)
        return finish_output(exit_status_of_stop(ret));
    run_status = vi_dev_deinit(HERE);

exit_report:
    /* 11. Exit report and platform shut-down; its failure means a file it wrote for the run is incomplete. */
    DEMO_LOG(LOG_LEVEL_ERROR, "test running exit:%d", run_status);
    ret = QM_MPI_SYS_Exit();
    if (ret != 0)
        note_failed_call(HERE, "QM_MPI_SYS_Exit", ret);
    return finish_output(exit_status_of_run(run_status));
}
