/*
 * cam_encode_resize: the camera bound to the video encoder. Every encoded frame is logged with its
 * delay, and every 100 frames the worker moves the capture and encoding size to the next of nine
 * sizes: it unbinds camera and encoder, gives both their new attributes and binds them again.
 */
#include "demo_common.h"
#include "options.h"

#include <cstdio>
#include <cstring>

#define WORKER_NAME "GetMediaBuffer0"
#define RESOLUTION_COUNT 9
#define FRAMES_PER_RESOLUTION 100

/* ---- This demo's values ---- */

/* Camera channel record: the capture size comes from -w and -h, within the sensor's 2304x1296. */
static const ViChannelProfile VI_CHANNEL = {
    .pixel_format = KESTRUM_PIXEL_NV12,
    .src_frame_rate = -1,
    .dst_frame_rate = -1,
    .buffer_count = 2,
    .depth = 4,
    .max_width = 2304,
    .max_height = 1296,
    .banner = nullptr,
};

/* Encoder channel record: sized for the largest picture of the resolution table, its buffer too. */
static const VencChannelProfile VENC_CHANNEL = {
    .max_width = 2304,
    .max_height = 1296,
    .profile = 100,
    .stream_depth = 2,
    .wrap_input = 0,
    .buffer_from_max_size = true,
    .halve_signed = true,
    .banner = print_banner,
};

/* The worker waits half a second at most for each stream, reports no failed get, and leaves at once
 * when its budget is used up. */
static const StreamLoopBehaviour STREAM_LOOP = {
    .wait_ms = 500,
    .use_printf = false,
    .report_failed_get = false,
    .pause_then_leave = false,
    .budget_is_receive_count = false,
    .pass_pause_us = 10000,
};

/* Main's settings that the worker reads once, at its start. */
typedef struct EncodeSettings {
    int32_t codec_type;
    int32_t cam_idx;
} EncodeSettings;

typedef struct Resolution {
    int32_t width;
    int32_t height;
} Resolution;

static const Resolution resolution_table[RESOLUTION_COUNT] = {
    {1920, 1080}, {1280, 720}, {720, 576}, {640, 480}, {640, 360}, {512, 288}, {480, 320}, {320, 240}, {2304, 1296},
};

/* The worker's own state for the resolution changes; it lives as long as the worker. */
typedef struct ResizeState {
    uint32_t table_pos;
    int32_t codec_type;
    int32_t cam_idx;
    BindPoint src;
    BindPoint dst;
    EncoderChannelAttr venc_attr;
    CameraChannelAttr vi_attr;
} ResizeState;

/* Read by the worker's stream loop; written only from the options, before the worker starts. */
static int32_t frame_budget = -1;

/* Set by the worker, read by main after the join: its loop could not do its work. */
static bool stream_loop_failed = false;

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

/* Next size of the table: unbind, new encoder and camera attributes, bind again. */
static void change_resolution(ResizeState *state)
{
    int32_t width;
    int32_t height;
    int32_t ret;

    puts("===change resolution===");
    if (state->table_pos >= RESOLUTION_COUNT)
        state->table_pos = 0;

    ret = QM_MPI_SYS_UnBind(&state->src, &state->dst);
    if (ret != 0)
        DEMO_LOG_AS(WORKER_NAME, LOG_LEVEL_ERROR, "QM_MPI_SYS_UnBind fail %x", ret);

    width = resolution_table[state->table_pos].width;
    height = resolution_table[state->table_pos].height;

    state->venc_attr.codec_type = state->codec_type;
    state->venc_attr.max_width = VENC_CHANNEL.max_width;
    state->venc_attr.max_height = VENC_CHANNEL.max_height;
    state->venc_attr.width = width;
    state->venc_attr.height = height;
    state->venc_attr.vir_width = width;
    state->venc_attr.vir_height = height;
    state->venc_attr.rc_mode = VENC_RC_MODE;
    state->venc_attr.gop = VENC_GOP;
    state->venc_attr.bit_rate_kbps = VENC_BIT_RATE;
    QM_MPI_VENC_SetChnAttr(0, &state->venc_attr);

    state->vi_attr.width = width;
    state->vi_attr.height = height;
    state->vi_attr.src_frame_rate = VI_CHANNEL.src_frame_rate;
    state->vi_attr.dst_frame_rate = VI_CHANNEL.dst_frame_rate;
    state->vi_attr.max_width = VI_CHANNEL.max_width;
    state->vi_attr.max_height = VI_CHANNEL.max_height;
    ret = QM_MPI_VI_SetChnAttr(0, state->cam_idx, &state->vi_attr);
    if (ret != 0)
        DEMO_LOG_AS(WORKER_NAME, LOG_LEVEL_DEBUG, "QM_MPI_VI_SetChnAttr %d x %d fail, ret: %x", width, height, ret);
    else
        DEMO_LOG_AS(WORKER_NAME, LOG_LEVEL_DEBUG, "====QM_MPI_VI_SetChnAttr %d x %d success====", width, height);

    ret = QM_MPI_SYS_Bind(&state->src, &state->dst);
    if (ret != 0)
        DEMO_LOG_AS(WORKER_NAME, LOG_LEVEL_ERROR, "bind %x ch venc failed", ret);

    state->table_pos++;
}

/* After the frame step of every pass, whether or not a frame came. */
static void resolution_check(void *context, int32_t loop_count)
{
    if (loop_count % FRAMES_PER_RESOLUTION == 0)
        change_resolution(static_cast<ResizeState *>(context));
    usleep(10000);
}

static void *GetMediaBuffer0(void *arg)
{
    const EncodeSettings *settings = static_cast<const EncodeSettings *>(arg);
    ResizeState state;

    memset(&state, 0, sizeof(state));
    state.codec_type = settings->codec_type;
    state.cam_idx = settings->cam_idx;
    state.src = {MOD_ID_VI, 0, state.cam_idx};
    state.dst = {MOD_ID_VENC, 0, 0};

    const StreamLoopWiring wiring = {
        .frame_budget = &frame_budget,
        .stream = nullptr,
        .output = nullptr,
        .output_path = nullptr,
        .write_switch = nullptr,
        .close_output = false,
        .after_frame_step = resolution_check,
        .context = &state,
    };
    stream_loop_failed = !run_stream_loop(&STREAM_LOOP, &wiring);
    return nullptr;
}

int main(int argc, char *argv[])
{
    EncodeResizeOptions options;
    EncodeSettings settings;
    EncoderChannelAttr venc_attr;
    BindPoint src;
    BindPoint dst;
    WorkerThread worker = {};
    bool worker_failed = false;
    bool setup_failed = false; /* a step of the pipeline's set-up failed; the run went on */
    int32_t run_status = -1;
    int32_t ret;

    process_init();

    /* 1. Options: anything not handled prints the usage text and ends the program. */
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
    settings.codec_type = options.codec_type;
    settings.cam_idx = options.cam_idx;

    /* 2. Settings report. */
    printf("#CodecName:%s\n", options.codec_name);
    printf("#Resolution: %dx%d\n", options.width, options.height);
    printf("#CameraIdx: %d\n\n", settings.cam_idx);
    printf("#Frame Count to save: %d\n", frame_budget);

    /* 3. From here on Ctrl-C (or SIGTERM, SIGHUP) only sets quit_flag. */
    install_signal_handlers();

    /* 4. Platform. */
    if (QM_MPI_SYS_Init() != 0) {
        DEMO_LOG(LOG_LEVEL_ERROR, "qm mpi sys init fail!");
        goto exit_report;
    }

    /* 5. Camera input: device 0 and the chosen channel. */
    if (vi_dev_init() != 0)
        setup_failed = true;
    if (vi_chn_init(&VI_CHANNEL, settings.cam_idx, options.width, options.height) != 0)
        setup_failed = true;

    /* 6. Encoder channel 0, receiving without limit. */
    if (test_venc_init(&VENC_CHANNEL, &venc_attr, settings.codec_type, options.width, options.height, -1, nullptr) != 0)
        setup_failed = true;

    /* 7. Camera channel to encoder channel. */
    src = {MOD_ID_VI, 0, settings.cam_idx};
    dst = {MOD_ID_VENC, 0, 0};
    puts("====QM_MPI_SYS_Bind vi0 to venc0====");
    ret = QM_MPI_SYS_Bind(&src, &dst);
    if (ret != 0) {
        DEMO_LOG(LOG_LEVEL_ERROR, "bind 0 ch venc failed");
        run_status = ret;
        goto exit_report;
    }

    /* 8. The worker drains the encoder and changes the resolution; wait for the stop flag. */
    ret = worker_start(&worker, GetMediaBuffer0, &settings);
    worker_failed = ret != 0;
    if (worker_failed)
        DEMO_LOG(LOG_LEVEL_ERROR, "pthread_create " WORKER_NAME " fail %d", ret);
    else
        wait_for_quit(50000);
    worker_join(&worker);

    /* 9. Teardown in reverse order; a failed stop of the encoder ends main with its status. */
    ret = QM_MPI_SYS_UnBind(&src, &dst);
    if (ret != 0)
        DEMO_LOG(LOG_LEVEL_ERROR, "QM_MPI_SYS_UnBind fail %x", ret);
    vi_chn_deinit(settings.cam_idx);
    ret = venc_deinit();
    if (ret != 0)
        return finish_output(exit_status_of_stop(ret));
    run_status = vi_dev_deinit();

exit_report:
    /* 10. Exit report and platform shut-down; its failure means a file it wrote for the run is incomplete. */
    DEMO_LOG(LOG_LEVEL_ERROR, "test running exit:%d", run_status);
    const bool exit_failed = QM_MPI_SYS_Exit() != 0;
    return finish_output(worker_failed || stream_loop_failed || setup_failed || exit_failed
                             ? EXIT_STATUS_FAILED
                             : exit_status_of_run(run_status));
}
