// What the stand-in's users of FFmpeg share: owners for libav's objects, its error texts, its silence
// (the camera's sources and the encoder alike), and the conversion of a decoded picture to a frame's
// size and layout.
#pragma once

#include "files.h"
#include "frame.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <cstdarg>
#include <memory>
#include <string>

namespace kestrum {

struct FormatCloser {
    void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
};
struct CodecFreer {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketFreer {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct ScalerFreer {
    void operator()(SwsContext *s) const { sws_freeContext(s); }
};
struct DictionaryFreer {
    void operator()(AVDictionary *d) const { av_dict_free(&d); }
};

using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using AvFramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using DictionaryPtr = std::unique_ptr<AVDictionary, DictionaryFreer>;

// libav's text for an error code, e.g. "Connection refused".
std::string av_error_text(int code);

// The libraries write nothing of their own: a failure comes back as one line of ours.
void silence_libraries();

// What a library would have written, heard by a thread that listens (ListeningToLibraries): for what
// only such a line tells, such as where an RTSP server redirects the camera.
class LibraryListener {
public:
    virtual ~LibraryListener() = default;
    // `context` is the object that writes (an AVFormatContext, ...); `format` and `args` as printf's.
    virtual void heard(void *context, const char *format, va_list args) noexcept = 0;
};

// While it lives, what the libraries would write on this thread goes to `listener` (after
// silence_libraries).
class ListeningToLibraries {
public:
    explicit ListeningToLibraries(LibraryListener &listener);
    ~ListeningToLibraries();
    ListeningToLibraries(const ListeningToLibraries &) = delete;
    ListeningToLibraries &operator=(const ListeningToLibraries &) = delete;

private:
    LibraryListener *previous_;
};

// A local file as libavformat reads it: through a descriptor of ours, opened as every file a setting
// names is (never waiting on a FIFO, never on descriptors 0-2, a regular file only), and read and
// sought from there, so that the file checked is the file read and libavformat opens nothing itself.
class DescriptorInput {
public:
    DescriptorInput() = default;
    // libavformat holds the reader's address: it stays where it was made.
    DescriptorInput(const DescriptorInput &) = delete;
    DescriptorInput &operator=(const DescriptorInput &) = delete;

    // False, with why in `error`, when the file cannot be opened or its reader cannot be allocated.
    bool open(const std::string &path, std::string *error);
    AVIOContext *io() const { return io_.get(); }

private:
    static int read(void *opaque, uint8_t *buffer, int size);
    static int64_t seek(void *opaque, int64_t offset, int whence);

    struct IoFreer {
        void operator()(AVIOContext *io) const;
    };

    UniqueFd fd_;
    std::unique_ptr<AVIOContext, IoFreer> io_;
};

// Converts decoded pictures to frames, at each frame's size and layout; follows the pictures' own
// size and layout as they change.
class PictureConverter {
public:
    // False when libswscale cannot convert between the two (the frame is left as it was).
    bool convert(const AVFrame &picture, Frame &frame);

private:
    std::unique_ptr<SwsContext, ScalerFreer> scaler_;
};

}  // namespace kestrum
