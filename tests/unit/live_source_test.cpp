// A live camera in-process: how KESTRUM_SOURCE names one, the rate cap that spreads the pictures it
// keeps evenly, the pace of an input that nothing paces, and a capture device (libavdevice's lavfi)
// whose pictures reach each channel's view in order, converted, with their arrival times.
#include "live_source.h"
#include "frame.h"
#include "lavfi_graph.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <regex>
#include <thread>
#include <vector>

namespace {

using kestrum::CameraSource;
using kestrum::LiveSource;
using kestrum::RateCap;
using kestrum::TimestampPacer;
using namespace std::chrono_literals;

// ---- KESTRUM_SOURCE and its companions ----

struct SourceCase {
    const char *source;
    const char *timeout;
    CameraSource kind;
    const char *format;
    const char *name;
    int timeout_s;
    bool refused;
};

void PrintTo(const SourceCase &c, std::ostream *os) {
    *os << '"' << c.source << '"' << (c.refused ? " refused" : "");
}

class SourceSetting : public ::testing::TestWithParam<SourceCase> {
protected:
    void TearDown() override {
        unsetenv("KESTRUM_SOURCE");
        unsetenv("KESTRUM_SOURCE_TIMEOUT");
    }
};

// Catches a device name cut at its own colon (x11grab's ":0"), a kind without its name accepted,
// and a time-out outside its range taken.
TEST_P(SourceSetting, IsReadAsItsKindFormatNameAndTimeOut) {
    const SourceCase &c = GetParam();
    setenv("KESTRUM_SOURCE", c.source, 1);
    if (*c.timeout) setenv("KESTRUM_SOURCE_TIMEOUT", c.timeout, 1);
    const kestrum::SettingsRead read = kestrum::read_platform_settings();
    ASSERT_EQ(read.errors.empty(), !c.refused) << (read.errors.empty() ? "" : read.errors[0]);
    if (c.refused) return;
    EXPECT_EQ(read.settings.source, c.kind);
    EXPECT_EQ(read.settings.device_format, c.format);
    EXPECT_EQ(read.settings.source_path, c.name);
    EXPECT_EQ(read.settings.source_timeout_s, c.timeout_s);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SourceSetting,
    ::testing::Values(SourceCase{"url:rtsp://cam/main?tcp", "", CameraSource::Url, "", "rtsp://cam/main?tcp", 5, false},
                      SourceCase{"url:/tmp/stream.sdp", "2", CameraSource::Url, "", "/tmp/stream.sdp", 2, false},
                      SourceCase{"device:x11grab::0", "", CameraSource::Device, "x11grab", ":0", 5, false},
                      SourceCase{"device:v4l2:/dev/video0", "3600", CameraSource::Device, "v4l2", "/dev/video0", 3600,
                                 false},
                      SourceCase{"url:", "", CameraSource::Url, "", "", 5, true},
                      SourceCase{"device:v4l2", "", CameraSource::Device, "", "", 5, true},
                      SourceCase{"device::/dev/video0", "", CameraSource::Device, "", "", 5, true},
                      SourceCase{"device:v4l2:", "", CameraSource::Device, "", "", 5, true},
                      SourceCase{"url:rtsp://cam", "0", CameraSource::Url, "", "", 5, true},
                      SourceCase{"url:rtsp://cam", "1.5", CameraSource::Url, "", "", 5, true}));

TEST(LiveSourceLabel, LeavesOutAUrlsUserNameAndPassword) {
    kestrum::PlatformSettings s;
    s.source = CameraSource::Url;
    s.source_path = "rtsp://admin:secret@192.0.2.1:554/main?tcp";
    EXPECT_EQ(kestrum::live_source_label(s), "url:rtsp://***@192.0.2.1:554/main?tcp");
    s.source_path = "http://cam/a@b";  // an @ past the host is no credential
    EXPECT_EQ(kestrum::live_source_label(s), "url:http://cam/a@b");
}

// ---- The rate cap ----

// Which of `count` pictures arriving every `interval_us` (plus `jitter_us` on every other) the cap
// keeps.
std::vector<bool> kept(RateCap &cap, int count, int64_t interval_us, int64_t jitter_us = 0, int64_t start_us = 0) {
    std::vector<bool> out;
    for (int i = 0; i < count; ++i) out.push_back(cap.keep(start_us + i * interval_us + (i % 2 ? jitter_us : 0)));
    return out;
}

int count(const std::vector<bool> &v) {
    return static_cast<int>(std::count(v.begin(), v.end(), true));
}

// Catches pictures dropped in clumps (the kept ones then come in bursts) and a rate above the cap.
TEST(RateCap, KeepsTheCappedShareOfPicturesSpreadEvenly) {
    RateCap twenty(20);
    const std::vector<bool> of_thirty = kept(twenty, 30, 33333);
    EXPECT_EQ(count(of_thirty), 20);
    for (size_t i = 1; i < of_thirty.size(); ++i) EXPECT_TRUE(of_thirty[i] || of_thirty[i - 1]) << i;

    RateCap thirty(30);
    EXPECT_EQ(count(kept(thirty, 60, 16667)), 30);  // every other of 60 a second
}

// Catches a cap at the stream's own rate that drops pictures arriving a little early.
TEST(RateCap, AtOrAboveTheStreamsRateKeepsEveryPictureDespiteJitter) {
    RateCap same(30);
    EXPECT_EQ(count(kept(same, 90, 33333, -6000)), 90);
    RateCap off(0);
    EXPECT_EQ(count(kept(off, 90, 1000)), 90);
}

// Catches slots owed for the time of a pause, which would let the pictures after it through in a burst.
TEST(RateCap, OwesNoSlotsAfterAPause) {
    RateCap cap(10);
    kept(cap, 10, 100000);
    const std::vector<bool> after = kept(cap, 30, 33333, 0, 5000000);  // 5 s later, 30 fps for a second
    EXPECT_EQ(count(after), 10);
}

// ---- The pace of an input that nothing paces ----

struct PaceCase {
    const char *name;
    int64_t frame_interval_us;
    std::vector<std::optional<int64_t>> pts_us;
    std::vector<int64_t> due_us;  // after the first picture's
    bool paced_by_rate;           // after the last picture
};

void PrintTo(const PaceCase &c, std::ostream *os) {
    *os << c.name;
}

class TimestampPacing : public ::testing::TestWithParam<PaceCase> {};

// Catches pictures far apart let through at once (a source of one picture in five seconds played
// flat out), and times that stand still, run back or are missing doing the same.
TEST_P(TimestampPacing, PicturesComeAtTheirTimesOrElseAtTheFrameRate) {
    const PaceCase &c = GetParam();
    TimestampPacer pacer(c.frame_interval_us);
    const int64_t start = 7000000;
    ASSERT_EQ(pacer.due_us(c.pts_us[0], start), start);  // the first: at once
    std::vector<int64_t> due;
    for (size_t i = 1; i < c.pts_us.size(); ++i) due.push_back(pacer.due_us(c.pts_us[i], start) - start);
    EXPECT_EQ(due, c.due_us);
    EXPECT_EQ(pacer.paced_by_rate(), c.paced_by_rate);
}

constexpr int64_t kSecond = 1000000;
constexpr int64_t kMinute = 60 * kSecond;

INSTANTIATE_TEST_SUITE_P(
    Sources, TimestampPacing,
    ::testing::Values(
        PaceCase{"at 25 a second", 40000, {900000, 940000, 980000}, {40000, 80000}, false},
        PaceCase{
            "one in five seconds", 5 * kSecond, {0, 5 * kSecond, 10 * kSecond}, {5 * kSecond, 10 * kSecond}, false},
        // The rate does not tell the spacing: only the first step is taken for a jump.
        PaceCase{"one in two seconds, said to be 25 a second",
                 40000,
                 {0, 2 * kSecond, 4 * kSecond, 6 * kSecond},
                 {40000, 2040000, 4040000},
                 false},
        PaceCase{"a minute ahead", 40000, {0, 40000, kMinute, kMinute + 40000}, {40000, 80000, 120000}, false},
        PaceCase{"standing still", 40000, {0, 0, 0}, {40000, 80000}, true},
        PaceCase{"running back", 200000, {0, -40000, -80000}, {200000, 400000}, true},
        PaceCase{"back once, then on", 40000, {kSecond, 0, 40000}, {40000, 80000}, false},
        PaceCase{"a step beyond 64 bits", 40000, {INT64_MIN + 1, INT64_MAX}, {40000}, false},
        PaceCase{"without times", 40000, {std::nullopt, std::nullopt, std::nullopt}, {40000, 80000}, true},
        // A 90 kHz clock read as microseconds: a thousand a second at most, the camera's fastest.
        PaceCase{"11 microseconds apart", 40000, {0, 11, 22}, {1000, 2000}, false}));

// Catches a pace that would hold pictures back for a time already lost: late ones come at once.
TEST(TimestampPacer, APictureAlreadyLateIsDueAtOnce) {
    TimestampPacer pacer(40000);
    EXPECT_EQ(pacer.due_us(900000, 5000000), 5000000);
    EXPECT_EQ(pacer.due_us(940000, 5001000), 5040000);
    EXPECT_EQ(pacer.due_us(1000000, 5200000), 5100000);  // due in the past
}

// ---- A stream's frame rate ----

struct RateCase {
    AVRational rate;
    int camera_fps;
    int64_t interval_us;
};

void PrintTo(const RateCase &c, std::ostream *os) {
    *os << c.rate.num << "/" << c.rate.den << " with the camera at " << c.camera_fps;
}

class StreamFrameRate : public ::testing::TestWithParam<RateCase> {};

// Catches a rate no camera has taken for the stream's (two RTP senders mixed gave "paced at its frame
// rate, 9.09e+04 a second"), and a pace of nothing where the camera's rate is 0.
TEST_P(StreamFrameRate, PacesAtTheStreamsRateOrElseAtTheCamerasRate) {
    EXPECT_EQ(kestrum::frame_interval_us(GetParam().rate, GetParam().camera_fps), GetParam().interval_us);
}

INSTANTIATE_TEST_SUITE_P(Rates, StreamFrameRate,
                         ::testing::Values(RateCase{{25, 1}, 30, 40000}, RateCase{{30000, 1001}, 30, 33367},
                                           RateCase{{1, 2}, 30, 2000000}, RateCase{{1000, 1}, 30, 1000},
                                           RateCase{{90909, 1}, 30, 33333}, RateCase{{1001, 1}, 25, 40000},
                                           RateCase{{0, 1}, 10, 100000}, RateCase{{25, 0}, 10, 100000},
                                           RateCase{{90909, 1}, 0, 33333}));

// ---- A capture device ----

class LavfiDevice : public ::testing::Test {
protected:
    void SetUp() override {
        settings_.source = CameraSource::Device;
        settings_.device_format = "lavfi";
        settings_.source_path = "testsrc2=size=64x48:rate=50";
        settings_.fps_given = false;
        std::string error;
        source_ = LiveSource::open(settings_, &error);
        ASSERT_TRUE(source_) << error;
    }

    kestrum::PlatformSettings settings_;
    std::unique_ptr<LiveSource> source_;
    std::shared_ptr<kestrum::MemoryBlocks> blocks_ = kestrum::MemoryBlocks::create();
};

// Catches a view that hands out the same picture twice, a stale one from before it was made, or
// arrival times that do not move on; and a picture not converted to the frame's size and layout.
TEST_F(LavfiDevice, EachViewTakesNewPicturesInOrderConvertedToItsFrames) {
    EXPECT_EQ(settings_.fps, 50);  // the device's own rate, reported for the encoder
    std::unique_ptr<kestrum::FrameSource> view = source_->view();
    ASSERT_TRUE(view->paced_by_arrival());
    std::stop_source stop;
    int64_t previous = 0;
    for (int i = 0; i < 5; ++i) {
        int64_t arrived = 0;
        uint64_t missed = 0;
        ASSERT_TRUE(view->wait_for_picture(stop.get_token(), &arrived, &missed));
        EXPECT_GT(arrived, previous);
        previous = arrived;
        for (uint32_t layout : {KESTRUM_PIXEL_NV12, KESTRUM_PIXEL_I420}) {
            kestrum::FramePtr frame = kestrum::allocate_frame(*blocks_, 32, 24, layout);
            ASSERT_TRUE(frame);
            std::fill_n(frame->plane(0), 32 * 24, 0);
            view->draw(0, *frame);
            // testsrc2's picture is nowhere black across a whole row.
            EXPECT_NE(std::count(frame->plane(0), frame->plane(0) + 32, 0), 32);
        }
    }
    EXPECT_TRUE(source_->delivering());
    source_->stop();
    EXPECT_FALSE(source_->delivering());
    EXPECT_TRUE(std::regex_match(source_->summary(),
                                 std::regex("VI source device:lavfi:testsrc2=size=64x48:rate=50: frames received "
                                            "\\d+, kept \\d+, gaps \\d+, reconnects 0")))
        << source_->summary();
}

// Catches a rate above the camera's fastest reported as the camera's (clamped to 1000 a second).
TEST(LiveDevice, ARateAboveTheCamerasFastestLeavesTheCamerasOwn) {
    kestrum::PlatformSettings s;
    s.source = CameraSource::Device;
    s.device_format = "lavfi";
    s.source_path = "testsrc2=size=64x48:rate=5000";
    std::string error;
    std::unique_ptr<LiveSource> source = LiveSource::open(s, &error);
    ASSERT_TRUE(source) << error;
    EXPECT_EQ(s.fps, kestrum::PlatformSettings{}.fps);
}

// Catches a channel that could not be disabled while its camera waits for a picture.
TEST_F(LavfiDevice, AViewsWaitEndsWhenItsChannelStops) {
    source_->stop();  // no picture comes any more
    std::unique_ptr<kestrum::FrameSource> view = source_->view();
    bool took = true;
    std::jthread waiter([&](std::stop_token stop) {
        int64_t arrived = 0;
        uint64_t missed = 0;
        took = view->wait_for_picture(stop, &arrived, &missed);
    });
    waiter.request_stop();
    waiter.join();
    EXPECT_FALSE(took);
}

// ---- A lavfi device's graph ----

struct GraphCase {
    const char *graph;
    std::string refusal;  // empty when the graph may be opened
};

void PrintTo(const GraphCase &c, std::ostream *os) {
    *os << '"' << c.graph << '"';
}

class LavfiGraph : public ::testing::TestWithParam<GraphCase> {};

std::string opens(const char *filter) {
    return std::string("its filter \"") + filter +
           "\" opens what the graph names, beyond the reach of the time-out; a stream is the camera as url:URL, a "
           "file as file:PATH";
}

// Catches a filter that opens a file or stream let through because the graph is read otherwise
// than libavfilter reads it (labels, instance names, quoting, escapes, a second chain), and a graph
// of filters that open nothing refused.
TEST_P(LavfiGraph, AFilterThatOpensWhatTheGraphNamesIsRefused) {
    EXPECT_EQ(kestrum::lavfi_graph_refusal(GetParam().graph), GetParam().refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, LavfiGraph,
    ::testing::Values(GraphCase{"testsrc2=size=64x48:rate=50", ""},
                      GraphCase{"sws_flags=bicubic; [in] testsrc , scale = w=32:h=24 [out]", ""},
                      GraphCase{"color=c=gray[bg];color=c=white:s=8x8[box];[bg][box]overlay=x='mod(t,3)'", ""},
                      GraphCase{"movie=/tmp/cam.fifo", opens("movie")},
                      GraphCase{"testsrc[a];[a]'mov'ie@logo='/tmp/a\\,b.png'[b]", opens("movie")},
                      GraphCase{"amovie=http\\://192.0.2.1/a.ts,showwaves", opens("amovie")},
                      GraphCase{"testsrc,mo\\vie=x", opens("movie")},
                      GraphCase{"testsrc,sendcmd=f=/tmp/cmds", opens("sendcmd")},
                      GraphCase{"sws_flags=fast;testsrc,zmq", opens("zmq")},
                      GraphCase{"testsrc,drawtext=textfile=/tmp/t", opens("drawtext")},
                      GraphCase{"testsrc,lut3d=/tmp/a.cube", opens("lut3d")},
                      GraphCase{"testsrc,scale=/w=/tmp/width",
                                "its filter \"scale\" reads an option from a file, beyond the reach of the time-out"},
                      GraphCase{"testsrc,", "cannot open it: Invalid argument"},
                      GraphCase{"[in testsrc", "cannot open it: Invalid argument"},
                      GraphCase{"sws_flags=fast,movie=x", "cannot open it: Invalid argument"}));

// ---- A stop signal while the input opens ----

std::atomic<int> g_program_handler_calls{0};

void program_handler(int) {
    g_program_handler_calls.fetch_add(1);
}

// A TCP port of 127.0.0.1 that takes connections (the kernel completes them) and never answers.
class SilentServer {
public:
    SilentServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), size) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
            ADD_FAILURE() << "no silent server: " << std::strerror(errno);
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

void (*current_handler(int signo))(int) {
    struct sigaction action {};
    sigaction(signo, nullptr, &action);
    return action.sa_handler;
}

// Catches an opening that waits out its time-out after the program's stop signal, a
// signal kept from the program's handler, and the program's handler not put back afterwards.
TEST(LiveSourceOpening, EndsAtAStopSignalThatStillReachesTheProgram) {
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signo));
        struct sigaction program {
        }, before{};
        program.sa_handler = &program_handler;
        ASSERT_EQ(sigaction(signo, &program, &before), 0);
        g_program_handler_calls = 0;
        SilentServer server;
        kestrum::PlatformSettings s;
        s.source = CameraSource::Url;
        s.source_path = "http://127.0.0.1:" + std::to_string(server.port()) + "/live";
        s.source_timeout_s = 30;  // without the signal the opening fails after it, with another reason
        std::atomic<bool> opened{false};
        // The signal once the opening watches for it: the handler in front of the program's is there.
        std::jthread sender([&] {
            while (!opened && current_handler(signo) == &program_handler) std::this_thread::sleep_for(1ms);
            if (!opened) kill(getpid(), signo);
        });
        std::string error;
        EXPECT_FALSE(LiveSource::open(s, &error));
        opened = true;
        sender.join();
        EXPECT_EQ(error, "cannot open it: stopped by signal " + std::to_string(signo));
        EXPECT_EQ(g_program_handler_calls, 1);
        EXPECT_EQ(current_handler(signo), &program_handler);
        sigaction(signo, &before, nullptr);
    }
}

TEST(LiveDevice, AnUnknownFormatIsRefusedWithTheFormatsThereAre) {
    kestrum::PlatformSettings s;
    s.source = CameraSource::Device;
    s.device_format = "webcam";
    s.source_path = "/dev/video0";
    std::string error;
    EXPECT_FALSE(LiveSource::open(s, &error));
    EXPECT_TRUE(error.starts_with("no capture device format \"webcam\"; there are: ")) << error;
    EXPECT_NE(error.find("lavfi"), std::string::npos) << error;
}

}  // namespace
