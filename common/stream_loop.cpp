/*
 * Takes encoded pictures from encoder channel 0, appends their bytes to an output file when one is
 * wanted, and logs each. stream_loop_open comes first: it clears the StreamLoop and settles which
 * stream record is used, the caller's or its own. Each stream_loop_take_frame then gets, writes,
 * logs and releases one stream, and stream_loop_close frees what open allocated. A failed write or
 * allocation clears in_order, which close returns, and sets quit_flag.
 */
#include "demo_common.h"

#include <sys/types.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

#define FRAME_LINE "chn:0, loopCount:%d enc->seq:%d wd:%d pts=%lld delay=%lldus\n"

/* A line that names a failed call and its status, as the program writes its lines. */
void report_status(LogSite site, const StreamLoop *loop, const char *what, int32_t ret)
{
    // %x shows a negative status as its 32-bit pattern, so ERR_VI_NOT_CONFIG reads a0088007.
    if (loop->behaviour->use_printf)
        printf("%s fail %x\n", what, ret);
    else
        DEMO_LOG_AT(site, LOG_LEVEL_ERROR, "%s fail %x", what, ret);
}

/* Appends one pack to the output file and flushes it. On failure the file is cut back to the last
 * whole pack, so that what it holds stays a readable stream. */
bool write_pack(LogSite site, StreamLoop *loop, const EncoderPack *pack)
{
    FILE *output = loop->output;
    const void *bytes = QM_MPI_MB_Handle2VirAddr(pack->mb_handle);
    char reason[160];
    snprintf(reason, sizeof reason, "the pack's memory block does not resolve");
    if (bytes) {
        /* errno is read right after the call that failed: a small pack only reaches the file (and
         * fails) in the flush. */
        errno = 0;
        if (fwrite(bytes, 1, pack->length, output) == pack->length && fflush(output) == 0) {
            // Advances only after the flush succeeds: after packs of 1000 and 500 bytes it is
            // 1500, and a third that fails partway is cut back to 1500.
            loop->good_bytes += static_cast<off_t>(pack->length);
            return true;
        }
        if (output_file_given_up())
            snprintf(reason, sizeof reason,
                     "it took nothing more once the run was asked to end; a pack of %u bytes did not go out whole",
                     pack->length);
        else
            snprintf(reason, sizeof reason, "%s", strerror(errno ? errno : EIO));
    }
    if (loop->behaviour->use_printf)
        printf("write %s fail: %s\n", loop->output_path, reason);
    else
        DEMO_LOG_AT(site, LOG_LEVEL_ERROR, "write %s fail: %s", loop->output_path, reason);
    char step[128];
    snprintf(step, sizeof step, "write %s", loop->output_path);
    note_failed_step(site, step, reason);
    clearerr(output);
    // Truncating does not move the file position; without the seek, a later write could leave a
    // gap.
    if (ftruncate(fileno(output), loop->good_bytes) == 0)
        fseeko(output, loop->good_bytes, SEEK_SET);
    return false;
}

void log_frame(LogSite site, const StreamLoop *loop)
{
    const EncoderStream *stream = loop->stream;
    const EncoderPack *pack = stream->pack;
    const long long pts = pack->pts_us;
    const long long delay = get_now_us() - pack->pts_us;
    if (loop->behaviour->use_printf)
        printf(FRAME_LINE, loop->loop_count, stream->seq, static_cast<int>(pack->length), pts, delay);
    else
        DEMO_LOG_AT(site, LOG_LEVEL_DEBUG, FRAME_LINE, loop->loop_count, stream->seq, static_cast<int>(pack->length),
                    pts, delay);
}

}  // namespace

// The pointers are kept, not copied, so what they point to must outlive the loop. A null output
// writes nothing, and a null write_switch means every frame is written.
bool stream_loop_open(LogSite site, StreamLoop *loop, const StreamLoopBehaviour *behaviour, EncoderStream *stream,
                      FILE *output, const char *output_path, const int32_t *write_switch)
{
    memset(loop, 0, sizeof(*loop));
    loop->behaviour = behaviour;
    loop->stream = stream;
    loop->output = output;
    loop->output_path = output_path;
    loop->write_switch = write_switch;
    loop->in_order = true;
    // A caller's stream must already have its pack set, as none is allocated for it.
    if (stream)
        return true;
    /* The pack record, once per run. */
    loop->own_pack = static_cast<EncoderPack *>(malloc(sizeof(EncoderPack)));
    if (!loop->own_pack) {
        loop->in_order = false;
        report_status(site, loop, "malloc EncoderPack", ENOMEM);
        note_failed_step(site, "malloc EncoderPack", strerror(ENOMEM));
        quit_flag.store(true);
        return false;
    }
    loop->own_stream.pack = loop->own_pack;
    // Points into the StreamLoop itself, so the struct must not be copied or moved after this.
    loop->stream = &loop->own_stream;
    return true;
}

// True means get and release both succeeded; a failed write shows only in in_order and quit_flag.
bool stream_loop_take_frame(LogSite site, StreamLoop *loop)
{
    int32_t ret;

    loop->get_start_us = get_now_us();
    ret = QM_MPI_VENC_GetStream(0, loop->stream, loop->behaviour->wait_ms);
    if (ret != 0) {
        if (loop->behaviour->report_failed_get)
            report_status(site, loop, "QM_MPI_VENC_GetStream", ret);
        return false;
    }
    const bool writing = loop->output && (!loop->write_switch || *loop->write_switch != 0);
    // A failed write does not return early, because the stream must still be given back.
    if (writing && !write_pack(site, loop, loop->stream->pack)) {
        loop->in_order = false;
        quit_flag.store(true);
    }
    log_frame(site, loop);
    // Comes after the write, since the pack's memory block no longer resolves once released.
    ret = QM_MPI_VENC_ReleaseStream(0, loop->stream);
    if (ret != 0)
        report_status(site, loop, "QM_MPI_VENC_ReleaseStream", ret);
    // Adding as unsigned avoids signed overflow: 2147483647 wraps to -2147483648.
    loop->loop_count = static_cast<int32_t>(static_cast<uint32_t>(loop->loop_count) + 1u);
    return ret == 0;
}

bool stream_loop_close(StreamLoop *loop, bool close_output)
{
    if (loop->output && close_output) {
        unwatch_output_file(); /* its descriptor's number is free once it is closed */
        fclose(loop->output);
    }
    free(loop->own_pack);
    loop->own_pack = nullptr;
    return loop->in_order;
}

bool frame_count_exceeds(int32_t loop_count, int32_t budget)
{
    // Unsigned comparison keeps a wrapped count large and turns a budget of -1 into 4294967295,
    // which no count exceeds. With a budget of 100, 100 gives false and 101 true.
    return static_cast<uint32_t>(loop_count) > static_cast<uint32_t>(budget);
}
