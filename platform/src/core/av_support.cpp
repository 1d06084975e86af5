/*
 * Connects the FFmpeg libraries to the platform's logging, file reading and frame layouts. One log
 * callback for the process passes each line to the listener of the thread that logs it, or
 * discards it when there is none. DescriptorInput gives libavformat read and seek callbacks that
 * work on a descriptor it opened itself. PictureConverter keeps a scaler from one picture to the
 * next.
 */
#include "av_support.h"

extern "C" {
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace kestrum {
namespace {

thread_local LibraryListener *library_listener = nullptr;

void library_line(void *context, int, const char *format, va_list args) {
    if (library_listener) library_listener->heard(context, format, args);
}

AVPixelFormat av_layout(uint32_t pixel_format) {
    return pixel_format == KESTRUM_PIXEL_I420 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
}

}  // namespace

std::string av_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

void silence_libraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_QUIET);
        // The level is applied by libav's default callback, so this replacement hears lines
        // whatever the level is.
        av_log_set_callback(&library_line);
    });
}

// Keeps the listener that was in place, so that nested scopes give the thread back to the outer
// one. They must end in reverse order, on the thread that made them.
ListeningToLibraries::ListeningToLibraries(LibraryListener &listener) : previous_(library_listener) {
    library_listener = &listener;
}

ListeningToLibraries::~ListeningToLibraries() {
    library_listener = previous_;
}

bool DescriptorInput::open(const std::string &path, std::string *error) {
    std::string why;
    UniqueFd fd = open_data_file(AT_FDCWD, path, &why);
    if (!fd) {
        *error = "cannot open it: " + why;
        return false;
    }
    constexpr int kBufferSize = 64 * 1024;
    auto *buffer = static_cast<unsigned char *>(av_malloc(kBufferSize));
    std::unique_ptr<AVIOContext, IoFreer> io;
    if (buffer)
        io.reset(
            avio_alloc_context(buffer, kBufferSize, 0, this, &DescriptorInput::read, nullptr, &DescriptorInput::seek));
    if (!io) {
        // Without a context the buffer still belongs to this function; av_free accepts null, so a
        // failed av_malloc ends here too.
        av_free(buffer);
        *error = "out of memory";
        return false;
    }
    fd_ = std::move(fd);
    io_ = std::move(io);
    return true;
}

int DescriptorInput::read(void *opaque, uint8_t *buffer, int size) {
    const int fd = static_cast<DescriptorInput *>(opaque)->fd_.get();
    for (;;) {
        const ssize_t n = ::read(fd, buffer, static_cast<size_t>(size));
        if (n > 0) return static_cast<int>(n);
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

int64_t DescriptorInput::seek(void *opaque, int64_t offset, int whence) {
    const int fd = static_cast<DescriptorInput *>(opaque)->fd_.get();
    if (whence == AVSEEK_SIZE) {
        struct stat st {};
        return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    }
    // lseek knows only the plain whence values, so libav's extra flag is masked out.
    const off_t at = lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

void DescriptorInput::IoFreer::operator()(AVIOContext *io) const {
    // libavformat may have replaced the buffer it was given, so the context's current one is
    // freed, and first, because avio_context_free leaves it alone.
    av_freep(&io->buffer);
    avio_context_free(&io);
}

bool PictureConverter::convert(const AVFrame &src, Frame &frame) {
    // The call either returns the old context, when sizes and formats are unchanged, or frees it
    // and makes another. Ownership is therefore released to it; otherwise the old context would be
    // freed twice.
    scaler_.reset(sws_getCachedContext(scaler_.release(), src.width, src.height, static_cast<AVPixelFormat>(src.format),
                                       static_cast<int>(frame.width), static_cast<int>(frame.height),
                                       av_layout(frame.pixel_format), SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scaler_) return false;
    uint8_t *dst[4] = {};
    int dst_stride[4] = {};
    for (uint32_t i = 0; i < frame.plane_count; ++i) {
        dst[i] = frame.plane(static_cast<int>(i));
        dst_stride[i] = static_cast<int>(frame.stride[i]);
    }
    sws_scale(scaler_.get(), src.data, src.linesize, 0, src.height, dst, dst_stride);
    return true;
}

}  // namespace kestrum
