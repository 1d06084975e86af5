#include "file_source.h"

#include "av_support.h"
#include "files.h"
#include "live_source.h"
#include "log.h"
#include "test_pattern.h"

extern "C" {
#include <libavutil/display.h>
}

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

namespace kestrum {
namespace {

constexpr int kMaxFrameRate = 1000;

// The turn, in degrees clockwise from 0 to 359, that a player gives the pictures of a video stream,
// from the display matrix the stream carries (a file's "rotate" tag reads as one); 0 without one.
int display_turn(const AVStream &stream) {
    const uint8_t *data = nullptr;
    size_t size = 0;
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 29, 100)
    const AVPacketSideData *side = av_packet_side_data_get(
        stream.codecpar->coded_side_data, stream.codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
    if (side) {
        data = side->data;
        size = side->size;
    }
#else
    data = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
#endif
    // Copied out: side data need not be aligned for its numbers.
    int32_t matrix[9];
    if (!data || size < sizeof matrix) return 0;
    std::memcpy(matrix, data, sizeof matrix);
    // The matrix turns counter-clockwise.
    const double counter_clockwise = av_display_rotation_get(matrix);
    if (!std::isfinite(counter_clockwise)) return 0;
    const int clockwise = static_cast<int>(-std::lround(counter_clockwise)) % 360;
    return clockwise < 0 ? clockwise + 360 : clockwise;
}

bool is_three_plane_420(int format) {
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
}

// `frame` with a buffer of its own for a picture of this size and layout: the one it has when that
// fits, else a new one; bad_alloc when there is no memory for it.
void fit_buffer(AVFrame &frame, int width, int height, int format) {
    if (frame.buf[0] && frame.width == width && frame.height == height && frame.format == format) return;
    av_frame_unref(&frame);
    frame.width = width;
    frame.height = height;
    frame.format = format;
    if (av_frame_get_buffer(&frame, 0) < 0) throw std::bad_alloc();
}

// Turns a plane of `width` x `height` bytes clockwise by `quarters` quarter turns (1 to 3) into `to`,
// whose size is the turned one.
void turn_plane(const uint8_t *from, int from_stride, int width, int height, uint8_t *to, int to_stride, int quarters) {
    for (int y = 0; y < height; ++y) {
        const uint8_t *row = from + static_cast<ptrdiff_t>(y) * from_stride;
        for (int x = 0; x < width; ++x) {
            const int to_x = quarters == 1 ? height - 1 - y : quarters == 2 ? width - 1 - x : y;
            const int to_y = quarters == 1 ? x : quarters == 2 ? height - 1 - y : width - 1 - x;
            to[static_cast<ptrdiff_t>(to_y) * to_stride + to_x] = row[x];
        }
    }
}

// A quarter or half turn as a line tells it.
const char *turn_text(int clockwise) {
    return clockwise == 90    ? "a quarter turn clockwise"
           : clockwise == 180 ? "a half turn"
                              : "a quarter turn counter-clockwise";
}

// What the picture's shape is called in a line: "16:9" for 1920x1080.
std::string shape_text(uint32_t width, uint32_t height) {
    uint32_t a = width, b = height;
    while (b != 0) a = std::exchange(b, a % b);
    if (a == 0) return "0:0";
    return std::to_string(width / a) + ":" + std::to_string(height / a);
}

}  // namespace

struct FileSource::Decoder {
    DescriptorInput input;  // before `format`, which reads through it until it is closed
    FormatPtr format;
    CodecPtr codec;
    AvFramePtr decoded{av_frame_alloc()};
    AvFramePtr picture{av_frame_alloc()};  // the last good picture
    AvFramePtr planar{av_frame_alloc()};   // it in three planes of 4:2:0, where it is turned and is not
    AvFramePtr upright{av_frame_alloc()};  // it turned as players show it
    std::unique_ptr<SwsContext, ScalerFreer> to_planar;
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
    int turn = 0;      // degrees clockwise that players turn its pictures
    int quarters = 0;  // the quarter turns applied: the turn when it is one, else none

    bool open(const std::string &path, std::string *error);
    bool open_format(std::string *error);
    bool next_picture(std::string *error);
    bool rewind(std::string *error);
    bool feed(std::string *error);
    void turn_upright();
    const AVFrame &shown() const { return quarters ? *upright : *picture; }
    void convert(Frame &frame);
};

bool FileSource::Decoder::open(const std::string &file, std::string *error) {
    if (!decoded || !picture || !planar || !upright || !packet) {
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
    turn = display_turn(*format->streams[stream]);
    quarters = turn % 90 == 0 ? turn / 90 : 0;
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
            if (quarters) turn_upright();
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

// Players turn the picture before they scale it to the screen: so does the camera, plane by plane, in
// a layout whose planes turn as they are (three planes, chroma halved both ways).
void FileSource::Decoder::turn_upright() {
    const AVFrame *from = picture.get();
    if (!is_three_plane_420(from->format)) {
        to_planar.reset(sws_getCachedContext(to_planar.release(), from->width, from->height,
                                             static_cast<AVPixelFormat>(from->format), from->width, from->height,
                                             AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!to_planar) throw std::bad_alloc();
        fit_buffer(*planar, from->width, from->height, AV_PIX_FMT_YUV420P);
        sws_scale(to_planar.get(), from->data, from->linesize, 0, from->height, planar->data, planar->linesize);
        planar->color_range = from->color_range;
        planar->colorspace = from->colorspace;
        from = planar.get();
    }
    const bool across = quarters % 2 == 1;
    fit_buffer(*upright, across ? from->height : from->width, across ? from->width : from->height, from->format);
    upright->color_range = from->color_range;
    upright->colorspace = from->colorspace;
    for (int i = 0; i < 3; ++i) {
        const int width = i == 0 ? from->width : (from->width + 1) / 2;
        const int height = i == 0 ? from->height : (from->height + 1) / 2;
        turn_plane(from->data[i], from->linesize[i], width, height, upright->data[i], upright->linesize[i], quarters);
    }
}

void FileSource::Decoder::convert(Frame &frame) {
    converter.convert(shown(), frame);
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
    return static_cast<uint32_t>(decoder_->shown().width);
}
uint32_t FileSource::height() const {
    return static_cast<uint32_t>(decoder_->shown().height);
}

std::string FileSource::turn_note(const std::string &shown_path) const {
    const Decoder &d = *decoder_;
    char line[512];
    if (d.quarters) {
        std::snprintf(line, sizeof line,
                      "video file \"%s\": its %dx%d pictures are given %s, as players show them: %ux%u",
                      shown_path.c_str(), d.picture->width, d.picture->height, turn_text(d.turn), width(), height());
    } else if (d.turn != 0) {
        std::snprintf(line, sizeof line,
                      "video file \"%s\": its pictures ask for a turn of %d degrees clockwise, "
                      "which the camera does not make (quarter turns only): they come as they are stored",
                      shown_path.c_str(), d.turn);
    } else {
        return {};
    }
    return line;
}

std::string FileSource::shape_note(uint32_t channel_width, uint32_t channel_height) const {
    // Shapes within 1 % of each other are the same: sizes rounded to even numbers differ that much.
    const double file_shape = static_cast<double>(width()) / std::max(height(), 1u);
    const double channel_shape = static_cast<double>(channel_width) / std::max(channel_height, 1u);
    if (std::fabs(file_shape / channel_shape - 1.0) <= 0.01) return {};
    return "the video file's " + std::to_string(width()) + "x" + std::to_string(height()) + " pictures (" +
           shape_text(width(), height()) + ") are stretched to the channel's " + std::to_string(channel_width) + "x" +
           std::to_string(channel_height) + " (" + shape_text(channel_width, channel_height) + ")";
}

std::unique_ptr<FrameSource> open_frame_source(const PlatformSettings &settings, LiveSource *live, std::string *error) {
    if (live) return live->view();
    if (settings.source == CameraSource::Pattern) return std::make_unique<TestPattern>(settings.noise_level);
    return FileSource::open(settings.source_path, error);
}

}  // namespace kestrum
