#include "demo_common.h"

#include <sys/types.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

#define FRAME_LINE "chn:0, loopCount:%d enc->seq:%d wd:%d pts=%lld delay=%lldus\n"

/* One run of the loop: its worker's place, its behaviour and its wiring. */
struct Loop {
    LogSite site;
    const StreamLoopBehaviour *behaviour;
    const StreamLoopWiring *wiring;
};

/* A line that names a failed call and its status, as the program writes its lines. */
void report_status(const Loop &loop, const char *what, int32_t ret)
{
    if (loop.behaviour->use_printf)
        printf("%s fail %x\n", what, ret);
    else
        DEMO_LOG_AT(loop.site, LOG_LEVEL_ERROR, "%s fail %x", what, ret);
}

/* Appends one pack to the output file and flushes it. On failure the file is cut back to the last
 * whole pack, so that what it holds stays a readable stream. */
bool write_pack(const Loop &loop, const EncoderPack *pack, off_t *good_bytes)
{
    FILE *output = loop.wiring->output;
    const void *bytes = QM_MPI_MB_Handle2VirAddr(pack->mb_handle);
    const char *reason = "the pack's memory block does not resolve";
    if (bytes) {
        /* errno is read right after the call that failed: a small pack only reaches the file (and
         * fails) in the flush. */
        errno = 0;
        if (fwrite(bytes, 1, pack->length, output) == pack->length && fflush(output) == 0) {
            *good_bytes += static_cast<off_t>(pack->length);
            return true;
        }
        reason = strerror(errno ? errno : EIO);
    }
    if (loop.behaviour->use_printf)
        printf("write %s fail: %s\n", loop.wiring->output_path, reason);
    else
        DEMO_LOG_AT(loop.site, LOG_LEVEL_ERROR, "write %s fail: %s", loop.wiring->output_path, reason);
    clearerr(output);
    if (ftruncate(fileno(output), *good_bytes) == 0)
        fseeko(output, *good_bytes, SEEK_SET);
    return false;
}

void log_frame(const Loop &loop, int32_t loop_count, const EncoderStream *stream)
{
    const EncoderPack *pack = stream->pack;
    const long long pts = pack->pts_us;
    const long long delay = get_now_us() - pack->pts_us;
    if (loop.behaviour->use_printf)
        printf(FRAME_LINE, loop_count, stream->seq, static_cast<int>(pack->length), pts, delay);
    else
        DEMO_LOG_AT(loop.site, LOG_LEVEL_DEBUG, FRAME_LINE, loop_count, stream->seq, static_cast<int>(pack->length),
                    pts, delay);
}

bool budget_used_up(const Loop &loop, int32_t loop_count)
{
    /* Compared unsigned: -1, like every negative budget, never ends the run. */
    const uint32_t count = static_cast<uint32_t>(loop_count);
    const uint32_t budget = static_cast<uint32_t>(*loop.wiring->frame_budget);
    return loop.behaviour->budget_is_receive_count ? count >= budget : count > budget;
}

}  // namespace

bool run_stream_loop_at(LogSite site, const StreamLoopBehaviour *behaviour, const StreamLoopWiring *wiring)
{
    const Loop loop = {site, behaviour, wiring};
    EncoderStream own_stream;
    EncoderStream *stream = wiring->stream;
    EncoderPack *own_pack = nullptr;
    int32_t loop_count = 0;
    off_t good_bytes = 0;
    bool in_order = true;
    int32_t ret;

    print_banner(site.function);

    /* 1. The pack record, once per run. */
    if (!stream) {
        memset(&own_stream, 0, sizeof(own_stream));
        own_pack = static_cast<EncoderPack *>(malloc(sizeof(EncoderPack)));
        if (!own_pack) {
            report_status(loop, "malloc EncoderPack", ENOMEM);
            quit_flag.store(true);
            return false;
        }
        own_stream.pack = own_pack;
        stream = &own_stream;
    }

    while (!quit_flag.load()) {
        /* 2. One encoded frame: write it, log it, give it back. A failed get or release waits out the
         * rest of the get's bound, so that a call that fails at once is not tried again at once. */
        const int64_t get_start_us = get_now_us();
        ret = QM_MPI_VENC_GetStream(0, stream, behaviour->wait_ms);
        if (ret == 0) {
            const bool writing = wiring->output && (!wiring->write_switch || *wiring->write_switch != 0);
            if (writing && !write_pack(loop, stream->pack, &good_bytes)) {
                in_order = false;
                quit_flag.store(true);
            }
            log_frame(loop, loop_count, stream);
            ret = QM_MPI_VENC_ReleaseStream(0, stream);
            if (ret != 0) {
                report_status(loop, "QM_MPI_VENC_ReleaseStream", ret);
                wait_out_get(get_start_us, behaviour->wait_ms);
            }
            loop_count = static_cast<int32_t>(static_cast<uint32_t>(loop_count) + 1u);
        } else {
            if (behaviour->report_failed_get)
                report_status(loop, "QM_MPI_VENC_GetStream", ret);
            wait_out_get(get_start_us, behaviour->wait_ms);
        }

        if (wiring->after_frame_step)
            wiring->after_frame_step(wiring->context, loop_count);

        /* 3. The frame budget. */
        if (budget_used_up(loop, loop_count)) {
            quit_flag.store(true);
            if (!behaviour->pause_then_leave)
                break;
        }
        usleep(behaviour->pass_pause_us);
    }

    if (wiring->output && wiring->close_output)
        fclose(wiring->output);
    free(own_pack);
    return in_order;
}
