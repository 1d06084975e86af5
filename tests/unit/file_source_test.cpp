// A video file as the camera: its pictures in order at the channel's size and layout, from its start
// again after its end, at its own frame rate; a file that cannot be used says why.
#include "file_source.h"
#include "frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>

namespace {

namespace fs = std::filesystem;
using kestrum::FileSource;
using kestrum::FramePtr;

constexpr int kClipFrames = 5;
constexpr int kLumaStep = 40;  // picture k of the clip is flat grey of luma (k mod kClipFrames) * kLumaStep
constexpr int kLongClipFrames = 4 * kClipFrames;

class VideoFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("kestrum-file-source-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        const std::string steps = "-f lavfi -i \"color=c=black:s=64x48:r=10,format=yuv420p,geq=lum='mod(N," +
                                  std::to_string(kClipFrames) + ")*" + std::to_string(kLumaStep) + "':cb=128:cr=128\" ";
        const std::string h264 = "-c:v libx264 -qp 0 ";
        const std::string commands[] = {
            steps + "-frames:v " + std::to_string(kClipFrames) + " " + h264 + path("clip.mp4"),
            // libx264's default settings: one key frame (every 250 pictures), B-frames after it.
            steps + "-frames:v " + std::to_string(kLongClipFrames) + " -c:v libx264 " + path("long.mp4"),
            steps + "-frames:v " + std::to_string(kLongClipFrames) + " -c:v libx264 " + path("long.mkv"),
            steps + "-frames:v " + std::to_string(kLongClipFrames) + " -c:v libx264 " + path("long.ts"),
            steps + "-frames:v " + std::to_string(kLongClipFrames) + " -c:v mjpeg -q:v 1 " + path("long.avi"),
            "-f lavfi -i color=c=gray:s=64x48 -frames:v 1 " + path("still.jpg"),
            "-f lavfi -i sine=d=0.2 " + path("tone.wav"),
        };
        for (const std::string &c : commands) {
            const std::string command = "ffmpeg -loglevel error -y " + c;
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        }
        std::ofstream(dir_ / "notes.mp4") << "not a video\n";
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    static std::string path(const char *name) { return (dir_ / name).string(); }

    static std::unique_ptr<FileSource> open_clip(const char *name = "clip.mp4") {
        std::string error;
        auto source = FileSource::open(path(name), &error);
        EXPECT_TRUE(source) << error;
        return source;
    }

    FramePtr draw(FileSource &source, uint32_t w, uint32_t h, uint32_t layout) {
        FramePtr f = kestrum::allocate_frame(*blocks_, w, h, layout);
        source.draw(0, *f);
        return f;
    }

    static double mean(const uint8_t *p, size_t n) { return std::accumulate(p, p + n, 0.0) / static_cast<double>(n); }

    std::shared_ptr<kestrum::MemoryBlocks> blocks_ = kestrum::MemoryBlocks::create();
    static fs::path dir_;
};

fs::path VideoFile::dir_;

TEST_F(VideoFile, ReportsItsSizeAndFrameRate) {
    auto source = open_clip();
    ASSERT_TRUE(source);
    EXPECT_EQ(source->width(), 64u);
    EXPECT_EQ(source->height(), 48u);
    EXPECT_EQ(source->frame_rate(), 10);
}

TEST_F(VideoFile, PicturesComeAtTheChannelsSizeAndLayoutInOrderAndLoop) {
    struct Case {
        uint32_t width, height, layout;
    };
    for (const Case c :
         {Case{32, 24, KESTRUM_PIXEL_NV12}, Case{128, 96, KESTRUM_PIXEL_I420}, Case{64, 48, KESTRUM_PIXEL_NV12}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " layout " + std::to_string(c.layout));
        auto source = open_clip();
        ASSERT_TRUE(source);
        for (int n = 0; n < 2 * kClipFrames + 2; ++n) {
            const FramePtr f = draw(*source, c.width, c.height, c.layout);
            const size_t luma = size_t{c.width} * c.height;
            EXPECT_NEAR(mean(f->plane(0), luma), (n % kClipFrames) * kLumaStep, 2.0) << "frame " << n;
            // Grey: both chroma planes (or the interleaved pair) at the middle value.
            EXPECT_NEAR(mean(f->plane(1), luma / 4 * (c.layout == KESTRUM_PIXEL_NV12 ? 2 : 1)), 128, 2.0);
            if (c.layout == KESTRUM_PIXEL_I420) {
                EXPECT_NEAR(mean(f->plane(2), luma / 4), 128, 2.0);
            }
        }
    }
}

// Catches a loop that restarts decoding past the first key frame: after the first pass the last
// picture would repeat (an MPEG-TS of one key frame did).
TEST_F(VideoFile, EveryContainerLoopsFromItsFirstPicture) {
    struct Case {
        const char *name;
        int pictures;  // in one pass
        bool jpeg;     // its pictures went through JPEG's range, where nothing is darker than 16
    };
    for (const Case c : {Case{"long.mp4", kLongClipFrames, false}, Case{"long.mkv", kLongClipFrames, false},
                         Case{"long.ts", kLongClipFrames, false}, Case{"long.avi", kLongClipFrames, true}}) {
        SCOPED_TRACE(c.name);
        auto source = open_clip(c.name);
        ASSERT_TRUE(source);
        for (int n = 0; n < 3 * c.pictures + 2; ++n) {
            const FramePtr f = draw(*source, 64, 48, KESTRUM_PIXEL_I420);
            const double luma = (n % c.pictures % kClipFrames) * kLumaStep;
            ASSERT_NEAR(mean(f->plane(0), 64 * 48), c.jpeg ? std::max(luma, 16.0) : luma, 3.0) << "frame " << n;
        }
    }
}

// Catches a still picture (a JPEG file) said to hold no picture that could be decoded, once its one
// picture was shown: the camera goes on showing it.
TEST_F(VideoFile, AStillPictureIsShownOnWithoutAFalseReason) {
    std::string error;
    auto source = FileSource::open(path("still.jpg"), &error);
    ASSERT_TRUE(source) << error;
    testing::internal::CaptureStdout();
    for (int n = 0; n < 4; ++n) {
        const FramePtr f = draw(*source, 64, 48, KESTRUM_PIXEL_NV12);
        EXPECT_NEAR(mean(f->plane(0), 64 * 48), 128, 8.0) << "frame " << n;
    }
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.find("could be decoded"), std::string::npos) << log;
}

TEST_F(VideoFile, AFileThatCannotBeUsedSaysWhy) {
    struct Case {
        const char *name;
        const char *reason;
    };
    for (const Case c : {Case{"missing.mp4", "cannot open it: No such file or directory"},
                         Case{"notes.mp4", "cannot open it: Invalid data found when processing input"},
                         Case{"tone.wav", "it has no video"}}) {
        std::string error;
        EXPECT_FALSE(FileSource::open(path(c.name), &error)) << c.name;
        EXPECT_EQ(error, c.reason) << c.name;
    }
}

}  // namespace
