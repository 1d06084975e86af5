// A video file as the camera: FFmpeg's libavformat reads it, its decoder makes the pictures, which
// are turned as players show them where the file says so (a quarter turn or a half), and libswscale
// converts each to the channel's size and layout. At its end the file starts again.
#pragma once

#include "frame_source.h"

#include <memory>
#include <string>

namespace kestrum {

class FileSource : public FrameSource {
public:
    // Opens `path` and decodes its first picture, so that a file that cannot be used is known at
    // once; null with `error` set (the reason, without the path) when it cannot.
    static std::unique_ptr<FileSource> open(const std::string &path, std::string *error);
    ~FileSource() override;

    // Draws the file's next picture, whatever n is: the file plays in order, and from its start
    // again after its end. When the file fails mid-way, its last good picture is drawn again.
    void draw(uint64_t n, Frame &frame) override;

    // The file's own frame rate, rounded to whole frames per second; 0 when the file does not say.
    int frame_rate() const;
    // The size of its pictures as they come: turned as players show them.
    uint32_t width() const;
    uint32_t height() const;

    // The line that tells of the turn the file asks for, made or not, e.g. "video file "clip.mp4": its
    // 320x180 pictures are turned 90 degrees clockwise, as players show them: 180x320"; empty when the
    // file asks for none. `shown_path` is the file's name as lines show it.
    std::string turn_note(const std::string &shown_path) const;

    std::string shape_note(uint32_t channel_width, uint32_t channel_height) const override;

private:
    struct Decoder;
    explicit FileSource(std::unique_ptr<Decoder> decoder);

    std::unique_ptr<Decoder> decoder_;
};

}  // namespace kestrum
