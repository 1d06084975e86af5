/*
 * cam_wrap_encode: the camera channel in wrap-buffer mode (its buffer holds a set number of picture
 * lines and wraps around), bound to video encoder channel 0 whose own wrap setting is switched on to
 * match. The platform can be asked to save the camera channel to a file. Every line goes to
 * standard output with printf and puts.
 *
 *   cam_wrap_encode -I 0 -w 1920 -h 1080 -W 2560 -H 1440 -o 1 -r 1 -L 720
 */
#include "demo_common.h"
#include "options.h"

#include <signal.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define WRAP_LINE_MIN 128u

/* ---- This demo's values ---- */

/* Camera channel record: the capture size comes from -w and -h. */
static const ViChannelValues VI_CHANNEL = {
    .pixel_format = KESTRUM_PIXEL_NV12,
    .src_frame_rate = 0,
    .dst_frame_rate = 0,
    .buffer_count = 3,
    .depth = 4,
    .max_width = 0,  /* replaced by vi_chn_wrap_init: the larger of -w and -W */
    .max_height = 0, /* the larger of -h and -H */
};

/* Encoder channel record: it takes the camera's wrapped band, and its buffer holds a picture of its
 * maximum size. */
static const VencChannelValues VENC_CHANNEL = {
    .max_width = 0,  /* replaced by venc_wrap_init: -W, the sensor's width */
    .max_height = 0, /* replaced by venc_wrap_init: -H */
    .codec_profile = 0,
    .stream_depth = 5,
    .wrap_input = 1,
    .buffer_from_max_size = true,
    .halve_signed = false,
};

/* The worker writes with printf, waits for each stream without bound and reports a failed get. */
static const StreamLoopBehaviour STREAM_LOOP = {
    .wait_ms = -1,
    .use_printf = true,
    .report_failed_get = true,
};

/* The worker's pause at the end of each pass. */
#define PASS_PAUSE_US 1000

/* What main's steps and the worker share, and the platform records that live for the whole run. */
typedef struct WrapEncodeState {
    int32_t wrap_enable;         /* -r / --wrap: whether the wrap step runs */
    CameraWrapAttr vi_wrap_attr; /* filled by the wrap step */
    int32_t de_breath;           /* --de_breath; the de-breath request is made only when not 0 */
    int32_t sensor_max_height;   /* -H / --maxHeight */
    int32_t sensor_max_width;    /* -W / --maxWidth */
    uint32_t wrap_line;          /* -L / --wrap_line: lines of the camera's wrap buffer */
    int32_t output;              /* -o / --output_path: on word of the save-file request, and the
                                    worker's write switch */
    EncoderChannelAttr venc_chn_attr;
    int32_t venc_chn;              /* always 0 */
    FILE *out_file;                /* opened by no step: the worker writes no pack (see below) */
    EncoderStream venc_stream;     /* the worker's; main sets its pack address */
    CameraChannelAttr vi_chn_attr; /* the encoder reads its picture size back from here */
} WrapEncodeState;

static WrapEncodeState state;

/* --loop_count: the worker's frame budget and the encoder's receive count; -1: no limit. */
static int32_t frame_count = -1;

static void print_usage(const char *name)
{
    puts("usage example:");
    puts("\tNOTE: Only KQ7742 and KQ7749 support this demo.");
    printf("\t%s -I 0 -w 1920 -h 1080 -W 2560 -H 1440 -o 1 -r 1 -L 720\n", name);
    puts("\t-w | --width: VI width, Default:2560");
    puts("\t-h | --height: VI height, Default:1440");
    puts("\t-W | --maxWidth: sensor output resolution max width, Default:2560");
    puts("\t-H | --maxHeight: sensor output resolution max height, Default:1440");
    puts("\t-c | --frame_cnt: frame number of output, Default:-1");
    puts("\t-I | --camid: camera ctx id, Default 0. 0:qmisp_mainpath,1:qmisp_selfpath,2:qmisp_bypasspath");
    puts("\t-o: output path, Default:0  0 or 1 /data/test_0.yuv");
    puts("\t-r: enable wrap mode, Default: 1");
    puts("\t-L: config wrap line, line cnt [128, maxHeight]");
}

/* The worker: drains encoder channel 0 into per-frame lines until quit_flag, or until more frames
 * than frame_count have come. The encoder is told to receive frame_count frames: unless the platform
 * delivers one more, the run then goes on until Ctrl-C. Its write step needs an open output stream,
 * and nothing opens one: the output setting acts only through the platform's save-file request. */
static void *vi_venc_wrap(void *arg)
{
    StreamLoop loop;

    (void)arg;
    print_banner(__func__);
    if (stream_loop_open(HERE, &loop, &STREAM_LOOP, &state.venc_stream, state.out_file, nullptr, &state.output)) {
        while (!quit_flag.load()) {
            /* The pass's own pause is short: a get or release that fails at once is not tried again
             * at once. */
            if (!stream_loop_take_frame(HERE, &loop))
                wait_out_get(loop.get_start_us, STREAM_LOOP.wait_ms);
            if (frame_count_exceeds(loop.loop_count, frame_count)) {
                quit_flag.store(true);
                break;
            }
            usleep(PASS_PAUSE_US);
        }
    }
    stream_loop_close(&loop, false);
    return nullptr;
}

/* Camera channel attributes, then wrap mode, then the enable. A refused attribute call or a wrap
 * line count out of range leaves the channel disabled. Returns 0, or -1 when a step failed, which is
 * noted as the run's failed step. */
static int32_t vi_chn_wrap_init(int32_t cam_idx, int32_t width, int32_t height)
{
    CameraChannelAttr *chn_attr = &state.vi_chn_attr;
    CameraWrapAttr *wrap_attr = &state.vi_wrap_attr;
    int32_t wrap_ret = 0;
    int32_t ret;

    vi_chn_fill_attr(chn_attr, &VI_CHANNEL, width, height);
    chn_attr->max_width = width > state.sensor_max_width ? width : state.sensor_max_width;
    chn_attr->max_height = height > state.sensor_max_height ? height : state.sensor_max_height;
    ret = QM_MPI_VI_SetChnAttr(0, cam_idx, chn_attr);
    if (ret != 0) {
        printf("ERROR: VI set channel attribute fail, ret=%d\n", ret);
        note_failed_call(HERE, "QM_MPI_VI_SetChnAttr", ret);
        return -1;
    }

    memset(wrap_attr, 0, sizeof(*wrap_attr));
    if (state.wrap_enable) {
        /* Compared unsigned: a negative line count is out of range too. */
        if (state.wrap_line < WRAP_LINE_MIN || state.wrap_line > static_cast<uint32_t>(height)) {
            puts("wrap mode buffer line must between [128, H]");
            char range[64];
            snprintf(range, sizeof range, "%d outside [%u, %d]", static_cast<int>(state.wrap_line), WRAP_LINE_MIN,
                     height);
            note_failed_step(HERE, "wrap line check", range);
            return -1;
        }
        wrap_attr->enable = 1;
        wrap_attr->line_count = state.wrap_line;
        wrap_attr->buffer_size = static_cast<uint32_t>(width) * state.wrap_line * 3u >> 1;
        printf("set channel wrap line: %d, wrapBuffSize = %d\n", static_cast<int>(wrap_attr->line_count),
               static_cast<int>(wrap_attr->buffer_size));
        /* A refusal does not stop the enable. */
        wrap_ret = QM_MPI_VI_SetChnWrapBufAttr(0, cam_idx, wrap_attr);
        if (wrap_ret != 0)
            note_failed_call(HERE, "QM_MPI_VI_SetChnWrapBufAttr", wrap_ret);
    }

    ret = QM_MPI_VI_EnableChn(0, cam_idx);
    if (ret != 0) {
        printf("ERROR: create VI error! ret=%d\n", ret);
        note_failed_call(HERE, "QM_MPI_VI_EnableChn", ret);
    } else {
        printf("vi dev:0 channle: %d enable success\n", cam_idx);
    }
    return ret != 0 || wrap_ret != 0 ? -1 : 0;
}

/* Asks the platform to save camera channel 0 (whichever channel is in use) under /userdata/; the
 * on word is the output setting, so with 0 the request asks for no saving. Returns its status. */
static int32_t vi_chn_save_file(int32_t cam_idx, int32_t output)
{
    SaveFileRequest request;
    int32_t ret;

    state.output = output;
    memset(&request, 0, sizeof(request));
    request.enable = state.output;
    strcpy(request.directory, "/userdata/");
    snprintf(request.file_name, sizeof(request.file_name), "venc_wrap_%d.bin", cam_idx);
    ret = QM_MPI_VI_ChnSaveFile(0, 0, &request);
    if (ret != 0)
        note_failed_call(HERE, "QM_MPI_VI_ChnSaveFile", ret);
    return ret;
}

/* Encoder channel 0 as this demo sets it up: its record filled with the sensor's maximum size and
 * with the picture size and input word read back from the camera channel record; its wrap setting
 * following the camera's, no reference buffer sharing and de-breathing when asked for, between the
 * creation and the start of receiving frame_count frames. Every step is made, whatever the one before
 * it returned; a failure is noted as the run's failed step. */
static void venc_wrap_init(int32_t codec_type)
{
    VencChannelValues venc_values = VENC_CHANNEL;
    EncoderWrapAttr wrap_attr;
    RefShareAttr ref_share_attr;
    DeBreathAttr de_breath_attr;
    EncoderRecvParam recv_param;
    int32_t ret;

    venc_values.max_width = state.sensor_max_width;
    venc_values.max_height = state.sensor_max_height;
    venc_fill_attr(&state.venc_chn_attr, &venc_values, codec_type, state.vi_chn_attr.width, state.vi_chn_attr.height);
    state.venc_chn_attr.input_compress_mode = state.vi_chn_attr.compress_mode;
    state.venc_chn = 0;
    ret = QM_MPI_VENC_CreateChn(state.venc_chn, &state.venc_chn_attr);
    if (ret != 0)
        note_failed_call(HERE, "QM_MPI_VENC_CreateChn", ret);

    memset(&wrap_attr, 0, sizeof(wrap_attr));
    wrap_attr.enable = state.vi_wrap_attr.enable;
    ret = QM_MPI_VENC_SetChnBufWrapAttr(state.venc_chn, &wrap_attr);
    if (ret != 0)
        note_failed_call(HERE, "QM_MPI_VENC_SetChnBufWrapAttr", ret);

    memset(&ref_share_attr, 0, sizeof(ref_share_attr));
    ret = QM_MPI_VENC_SetChnRefBufShareAttr(state.venc_chn, &ref_share_attr);
    if (ret != 0)
        note_failed_call(HERE, "QM_MPI_VENC_SetChnRefBufShareAttr", ret);

    if (state.de_breath != 0) {
        memset(&de_breath_attr, 0, sizeof(de_breath_attr));
        de_breath_attr.enable = 1;
        de_breath_attr.strength = state.de_breath;
        ret = QM_MPI_VENC_SetDeBreathEffect(state.venc_chn, &de_breath_attr);
        if (ret != 0)
            note_failed_call(HERE, "QM_MPI_VENC_SetDeBreathEffect", ret);
    }

    memset(&recv_param, 0, sizeof(recv_param));
    recv_param.recv_frame_count = frame_count;
    ret = QM_MPI_VENC_StartRecvFrame(state.venc_chn, &recv_param);
    if (ret != 0)
        note_failed_call(HERE, "QM_MPI_VENC_StartRecvFrame", ret);
}

int main(int argc, char *argv[])
{
    WrapEncodeOptions options;
    BindPoint src, dst;
    WorkerThread worker = {};
    int32_t run_status;
    int32_t ret;

    /* 1. Descriptors 0 to 2 open (on /dev/null where closed), standard output line-buffered, and a
     * file-size limit failing a write (EFBIG) instead of killing the program halfway through a frame. */
    open_standard_streams();
    signal(SIGXFSZ, SIG_IGN);

    /* 2. Options and the settings report. */
    const OptionsOutcome outcome = parse_options(argc, argv, &options);
    if (outcome != OPTIONS_READ) {
        print_usage(argv[0]);
        return finish_output(outcome == OPTIONS_HELP ? EXIT_STATUS_OK : EXIT_STATUS_USAGE);
    }
    state.wrap_enable = options.wrap_enable;
    state.wrap_line = options.wrap_line;
    frame_count = options.frame_count;
    printf("#Resolution: %dx%d\n", options.width, options.height);
    printf("#Sensor Max Resolution: %dx%d\n", options.sensor_max_width, options.sensor_max_height);
    printf("#Output Path: %d\n", options.output);
    printf("#CameraIdx: %d\n\n", options.cam_idx);
    printf("#Frame Count to save: %d\n", frame_count);

    /* 3. Ctrl-C (or SIGTERM, SIGHUP) only sets quit_flag from here on. */
    install_signal_handlers();

    /* 4. Platform start. */
    ret = QM_MPI_SYS_Init();
    if (ret != 0) {
        printf("qm mpi sys init fail!");
        run_status = -1;
        goto exit_report;
    }
    state.sensor_max_width = options.sensor_max_width;
    state.de_breath = options.de_breath;
    state.sensor_max_height = options.sensor_max_height;

    /* 5. Camera device 0, then the channel in wrap mode; failures are printed and the run goes on. */
    vi_dev_init();
    vi_chn_wrap_init(options.cam_idx, options.width, options.height);

    /* 6. The platform's save-file request for camera channel 0. */
    vi_chn_save_file(options.cam_idx, options.output);

    /* 7. Encoder channel 0 at the camera's picture size, its maximum the sensor's; its wrap settings
     * before it receives. */
    venc_wrap_init(options.codec_type);

    /* 8. Camera channel -> encoder channel. */
    src = {MOD_ID_VI, 0, options.cam_idx};
    dst = {MOD_ID_VENC, 0, state.venc_chn};
    ret = QM_MPI_SYS_Bind(&src, &dst);
    if (ret != 0) {
        printf("bind %d ch venc failed\n", state.venc_chn);
        run_status = ret;
        goto exit_report;
    }

    /* 9. The pack record, then the worker; without either there is nothing to wait for. */
    state.venc_stream.pack = static_cast<EncoderPack *>(malloc(sizeof(EncoderPack)));
    if (!state.venc_stream.pack) {
        puts("malloc EncoderPack fail: the stream worker is not started");
        note_failed_step(HERE, "malloc EncoderPack", strerror(ENOMEM));
    } else {
        ret = worker_start(HERE, &worker, vi_venc_wrap, nullptr);
        if (ret != 0) {
            printf("pthread_create vi_venc_wrap fail, error %d\n", ret);
            printf("pthread_create: %s\n", worker.cause);
        }
    }

    /* 10. Run until Ctrl-C or the frame budget, then join the worker. */
    if (worker.started)
        wait_for_quit(50000);
    worker_join(&worker);

    /* 11. Camera teardown; the encoder is left to the platform's shut-down. */
    ret = QM_MPI_VI_DisableChn(0, options.cam_idx);
    printf("QM_MPI_VI_DisableChn %x\n", ret);
    run_status = QM_MPI_VI_DisableDev(0);
    printf("QM_MPI_VI_DisableDev %x\n", run_status);

exit_report:
    /* 12. Exit report, platform down; its failure means that a file it wrote for the run (the saved
     * file) is incomplete. */
    printf("test running exit:%d\n", run_status);
    ret = QM_MPI_SYS_Exit();
    if (ret != 0)
        note_failed_call(HERE, "QM_MPI_SYS_Exit", ret);
    return finish_output(exit_status_of_run(run_status));
}
