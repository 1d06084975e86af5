#include "file_source.h"

#include "av_support.h"
#include "files.h"
#include "live_source.h"
#include "log.h"
#include "test_pattern.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>

namespace kestrum {
namespace {

constexpr int kMaxFrameRate = 1000;

}  // namespace

struct FileSource::Decoder {
    DescriptorInput input;  // before `format`, which reads through it until it is closed
    FormatPtr format;
    CodecPtr codec;
    AvFramePtr decoded{av_frame_alloc()};
    AvFramePtr picture{av_frame_alloc()};  // the last good picture
    PacketPtr packet{av_packet_alloc()};
    PictureConverter converter;
    std::string path;  // the name the file was opened by, which tells libavformat its container
    int stream = -1;
    bool draining = false;  // the file is read to its end; the decoder gives what it still holds
    AVCodecID video_codec = AV_CODEC_ID_NONE;
    int64_t pictures_this_pass = 0;
    bool first_pass = true;
    bool still = false;                // the file is a single picture, drawn again and again
    bool first_picture_unused = true;  // decoded at open, to know the file can be used
    bool failure_reported = false;

    bool open(const std::string &path, std::string *error);
    bool open_format(std::string *error);
    bool next_picture(std::string *error);
    bool rewind(std::string *error);
    bool feed(std::string *error);
    void convert(Frame &frame);
};

bool FileSource::Decoder::open(const std::string &file, std::string *error) {
    if (!decoded || !picture || !packet) {
        *error = "out of memory";
        return false;
    }
    path = file;
    if (!input.open(path, error) || !open_format(error)) return false;
    const AVCodec *decoder = nullptr;
    stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (stream == AVERROR_STREAM_NOT_FOUND) {
        *error = "it has no video";
        return false;
    }
    if (stream < 0 || !decoder) {
        *error = "no decoder for its video";
        return false;
    }
    codec.reset(avcodec_alloc_context3(decoder));
    if (!codec) {
        *error = "out of memory";
        return false;
    }
    video_codec = format->streams[stream]->codecpar->codec_id;
    int ret = avcodec_parameters_to_context(codec.get(), format->streams[stream]->codecpar);
    if (ret >= 0) ret = avcodec_open2(codec.get(), decoder, nullptr);
    if (ret < 0) {
        *error = std::string("cannot start its ") + decoder->name + " decoder: " + av_error_text(ret);
        return false;
    }
    return next_picture(error);
}

// Reads the container from the file's first byte: at the first opening, and at each pass again.
bool FileSource::Decoder::open_format(std::string *error) {
    format.reset();
    if (int64_t at = avio_seek(input.io(), 0, SEEK_SET); at < 0) {
        *error = "cannot go back to its start: " + av_error_text(static_cast<int>(at));
        return false;
    }
    AVFormatContext *raw = avformat_alloc_context();
    if (!raw) {
        *error = "out of memory";
        return false;
    }
    raw->pb = input.io();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    // On failure the context is freed, and the pointer cleared.
    if (int ret = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); ret < 0) {
        *error = "cannot open it: " + av_error_text(ret);
        return false;
    }
    format.reset(raw);
    if (int ret = avformat_find_stream_info(format.get(), nullptr); ret < 0) {
        *error = "cannot read its streams: " + av_error_text(ret);
        return false;
    }
    return true;
}

// Hands the decoder the file's next packet of the video stream, or tells it the file has ended.
bool FileSource::Decoder::feed(std::string *error) {
    for (;;) {
        const int ret = av_read_frame(format.get(), packet.get());
        if (ret == AVERROR_EOF) {
            draining = true;
            avcodec_send_packet(codec.get(), nullptr);
            return true;
        }
        if (ret < 0) {
            *error = "cannot read it: " + av_error_text(ret);
            return false;
        }
        const bool ours = packet->stream_index == stream;
        const int sent = ours ? avcodec_send_packet(codec.get(), packet.get()) : 0;
        av_packet_unref(packet.get());
        // A damaged packet is skipped; a file with no good picture at all fails at the end of a pass.
        if (ours && (sent >= 0 || sent == AVERROR_INVALIDDATA)) return true;
        if (ours && sent != AVERROR(EAGAIN)) {
            *error = "cannot decode it: " + av_error_text(sent);
            return false;
        }
    }
}

// The decoder hides a picture it had no memory for among damaged ones: a pass without a picture,
// where memory for two more of its size cannot be mapped, is told as memory that ran out.
bool FileSource::Decoder::rewind(std::string *error) {
    if (pictures_this_pass == 0) {
        // Its first picture was decoded when it was opened: this pass, from its start again, gave none.
        const AVCodecParameters &p = *format->streams[stream]->codecpar;
        const size_t two_pictures = 2 * frame_bytes(static_cast<uint32_t>(std::max(p.width, 16)),
                                                    static_cast<uint32_t>(std::max(p.height, 16)));
        void *probe = mmap(nullptr, two_pictures, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (probe != MAP_FAILED) munmap(probe, two_pictures);
        *error = probe == MAP_FAILED ? "out of memory: read again from its start, it gave no picture"
                                     : "read again from its start, it gave no picture";
        return false;
    }
    // A seek back to the start time lands, in some containers (an MPEG-TS whose video has a single
    // key frame), past the first key frame, and the whole pass could not be decoded: the file is
    // read anew from its first byte instead, as at its opening, whatever its container.
    if (!open_format(error)) return false;
    if (stream >= static_cast<int>(format->nb_streams) || format->streams[stream]->codecpar->codec_id != video_codec) {
        *error = "its video is not where it was at its start";
        return false;
    }
    avcodec_flush_buffers(codec.get());
    draining = false;
    first_pass = false;
    pictures_this_pass = 0;
    return true;
}

bool FileSource::Decoder::next_picture(std::string *error) {
    if (still) return true;
    for (;;) {
        const int ret = avcodec_receive_frame(codec.get(), decoded.get());
        if (ret >= 0) {
            ++pictures_this_pass;
            av_frame_unref(picture.get());
            av_frame_move_ref(picture.get(), decoded.get());
            return true;
        }
        if (ret != AVERROR_EOF && ret != AVERROR(EAGAIN) && ret != AVERROR_INVALIDDATA) {
            *error = "cannot decode it: " + av_error_text(ret);
            return false;
        }
        // The decoder holds nothing more: at its end, or with the file read to its end but not saying so.
        if (ret == AVERROR_EOF || draining) {
            // A still picture (a file of one) is not read again: it stays as it is.
            if (first_pass && pictures_this_pass == 1) {
                still = true;
                return true;
            }
            if (!rewind(error)) return false;
            continue;
        }
        if (!feed(error)) return false;
    }
}

void FileSource::Decoder::convert(Frame &frame) {
    converter.convert(*picture, frame);
}

FileSource::FileSource(std::unique_ptr<Decoder> decoder) : decoder_(std::move(decoder)) {}

FileSource::~FileSource() = default;

std::unique_ptr<FileSource> FileSource::open(const std::string &path, std::string *error) {
    silence_libraries();
    auto decoder = std::make_unique<Decoder>();
    if (!decoder->open(path, error)) return nullptr;
    return std::unique_ptr<FileSource>(new FileSource(std::move(decoder)));
}

void FileSource::draw(uint64_t, Frame &frame) {
    if (decoder_->first_picture_unused) {
        decoder_->first_picture_unused = false;
        decoder_->convert(frame);
        return;
    }
    std::string error;
    if (!decoder_->next_picture(&error) && !decoder_->failure_reported) {
        decoder_->failure_reported = true;
        platform_log(2, "VI", "video file: %s; its last good picture is repeated", error.c_str());
    }
    decoder_->convert(frame);
}

int FileSource::frame_rate() const {
    const Decoder &d = *decoder_;
    const AVRational rate = av_guess_frame_rate(d.format.get(), d.format->streams[d.stream], nullptr);
    if (rate.num <= 0 || rate.den <= 0) return 0;
    const double fps = std::round(av_q2d(rate));
    return std::clamp(static_cast<int>(fps), 1, kMaxFrameRate);
}

uint32_t FileSource::width() const {
    return static_cast<uint32_t>(decoder_->picture->width);
}
uint32_t FileSource::height() const {
    return static_cast<uint32_t>(decoder_->picture->height);
}

std::unique_ptr<FrameSource> open_frame_source(const PlatformSettings &settings, LiveSource *live, std::string *error) {
    if (live) return live->view();
    if (settings.source == CameraSource::Pattern) return std::make_unique<TestPattern>();
    return FileSource::open(settings.source_path, error);
}

}  // namespace kestrum
