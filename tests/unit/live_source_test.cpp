// A live camera in-process: how KESTRUM_SOURCE names one, the rate cap that spreads the pictures it
// keeps evenly, the pace of an input that nothing paces, the RTP stream of an SDP file, which is its
// first sender's alone, and a capture device (libavdevice's lavfi) whose pictures reach each
// channel's view in order, converted, with their arrival times.
#include "live_source.h"
#include "av_support.h"
#include "frame.h"
#include "lavfi_graph.h"
#include "rtp_input.h"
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
    EXPECT_EQ(kestrum::live_source_label(s), "url:rtsp://***@192.0.2.1:554/main?…");
    // An @ past the host may end a password that holds a '/': it is hidden as one.
    s.source_path = "http://cam/a@b";
    EXPECT_EQ(kestrum::live_source_label(s), "url:http://***@b");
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
    EXPECT_TRUE(std::regex_match(source_->summary(), std::regex("VI source device:lavfi:testsrc2=…: frames received "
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

class LavfiGraphOpening : public ::testing::TestWithParam<GraphCase> {};

// Catches libavfilter's "Invalid argument" or "Option not found" left as the reason where the graph
// names a filter or an option that does not exist, and a name that exists taken for an unknown one:
// an option given by its place, one of every filter's ("enable"), one of a filter's scaler.
TEST_P(LavfiGraphOpening, ANameLibavfilterDoesNotKnowIsTheReason) {
    kestrum::PlatformSettings s;
    s.source = CameraSource::Device;
    s.device_format = "lavfi";
    s.source_path = GetParam().graph;
    std::string error;
    EXPECT_FALSE(LiveSource::open(s, &error));
    EXPECT_EQ(error, GetParam().refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, LavfiGraphOpening,
    ::testing::Values(GraphCase{"testsrc2,blurr", "cannot open it: its filter \"blurr\" is unknown"},
                      GraphCase{"testsrc2=size=64x48:nosuch=1",
                                "cannot open it: its filter \"testsrc2\" has an unknown option \"nosuch\""},
                      GraphCase{"testsrc2=64x48:25,scale@small=w=32:wdith=24",
                                "cannot open it: its filter \"scale\" has an unknown option \"wdith\""},
                      GraphCase{
                          "testsrc2=64x48:25,scale=32:24:sws_flags=neighbor,hflip=enable=1,format=pix_fmts=banana",
                          "cannot open it: Invalid argument"}));

// ---- An SDP file's RTP stream ----

// Catches a description whose video stream is read from the wrong part (an audio stream's port, the
// session's address where the stream has its own), and parts of other streams handed to libavformat.
TEST(RtpDescription, IsTheSessionAndItsFirstVideoStream) {
    const char *sdp =
        "v=0\r\no=- 0 0 IN IP4 192.0.2.9\r\ns=cam\r\nc=IN IP4 233.252.0.1/127\r\nt=0 0\r\n"
        "a=source-filter: incl IN IP4 * 192.0.2.9\r\n"
        "m=audio 5002 RTP/AVP 97\r\na=rtpmap:97 opus/48000/2\r\n"
        "m=video 5004/2 RTP/AVP 96 98\r\nc=IN IP4 233.252.0.2/127\r\na=rtpmap:96 H264/90000\r\n"
        "a=source-filter: excl IN IP4 * 192.0.2.66\r\n"
        "m=video 5006 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n";
    kestrum::RtpDescription d;
    std::string error;
    ASSERT_TRUE(kestrum::read_rtp_description(sdp, &d, &error)) << error;
    EXPECT_EQ(d.text,
              "v=0\no=- 0 0 IN IP4 192.0.2.9\ns=cam\nc=IN IP4 233.252.0.1/127\nt=0 0\n"
              "a=source-filter: incl IN IP4 * 192.0.2.9\n"
              "m=video 5004/2 RTP/AVP 96 98\nc=IN IP4 233.252.0.2/127\na=rtpmap:96 H264/90000\n"
              "a=source-filter: excl IN IP4 * 192.0.2.66\n");
    EXPECT_EQ(d.port, 5004);
    EXPECT_EQ(d.address, "233.252.0.2");
    EXPECT_TRUE(d.rtp);
    EXPECT_EQ(d.formats, (std::vector<int>{96, 98}));
    EXPECT_EQ(d.included, (std::vector<std::string>{"192.0.2.9"}));
    EXPECT_EQ(d.excluded, (std::vector<std::string>{"192.0.2.66"}));

    kestrum::RtpDescription raw;
    ASSERT_TRUE(kestrum::read_rtp_description("v=0\nc=IN IP6 ff15::1\nm=video 1234 udp 33\n", &raw, &error));
    EXPECT_EQ(raw.address, "ff15::1");
    EXPECT_FALSE(raw.rtp);

    for (const auto &[refused, why] :
         {std::pair{"v=0\nc=IN IP4 192.0.2.1\nm=audio 5002 RTP/AVP 97\n", "it has no video"},
          std::pair{"v=0\nm=video 0 RTP/AVP 96\n", "its video stream has no port to receive it on"},
          std::pair{"v=0\nm=video 70000 RTP/AVP 96\n", "its video stream has no port to receive it on"}}) {
        kestrum::RtpDescription unused;
        EXPECT_FALSE(kestrum::read_rtp_description(refused, &unused, &error)) << refused;
        EXPECT_EQ(error, why);
    }
}

// A UDP socket of 127.0.0.x that sends datagrams from a port of its own.
class UdpSender {
public:
    explicit UdpSender(const char *address = "127.0.0.1") {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, address, &local.sin_addr);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
            ADD_FAILURE() << "no sender at " << address << ": " << std::strerror(errno);
    }
    ~UdpSender() { close(fd_); }
    void send(int port, const std::vector<uint8_t> &datagram) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
            ADD_FAILURE() << "sendto: " << std::strerror(errno);
    }

private:
    int fd_ = -1;
};

int free_udp_port() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<sockaddr *>(&address), size);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

// A datagram that ends in its number `id`: an RTP packet (type < 128), an RTCP report (type 200),
// or, with `version` other than 2, a packet of no RTP.
std::vector<uint8_t> datagram(uint8_t id, int type, uint32_t ssrc, int version = 2) {
    std::vector<uint8_t> d(16, 0);
    d[0] = static_cast<uint8_t>(version << 6);
    d[1] = static_cast<uint8_t>(type == 200 ? 200 : 0x80 | type);  // RTP: with the marker bit
    const size_t at = type == 200 ? 4 : 8;
    for (int i = 0; i < 4; ++i) d[at + static_cast<size_t>(i)] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    d.back() = id;
    return d;
}

struct Sent {
    int sender;  // 0: 127.0.0.1, one port; 1: 127.0.0.1, another port; 2: 127.0.0.2
    std::vector<uint8_t> datagram;
};

struct StrayCase {
    const char *name;
    const char *filter;  // an "a=source-filter:" line, or ""
    std::vector<Sent> sent;
    std::vector<uint8_t> taken;  // the numbers that reach libavformat, in order
};

void PrintTo(const StrayCase &c, std::ostream *os) {
    *os << c.name;
}

bool after_deadline(void *opaque) {
    return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point *>(opaque);
}

class RtpStream : public ::testing::TestWithParam<StrayCase> {};

// Catches a second sender's packets (or the first sender's under another SSRC) taken for the
// stream's, and a stream taken by a packet it could not be: no RTP, a format not described, a
// sender the description's source filter leaves out.
TEST_P(RtpStream, IsItsFirstSendersAndEveryOtherPacketIsDroppedAndCounted) {
    const StrayCase &c = GetParam();
    const int port = free_udp_port();
    const std::string sdp = "v=0\nc=IN IP4 127.0.0.1\n" + std::string(c.filter) + "m=video " + std::to_string(port) +
                            " RTP/AVP 96\na=rtpmap:96 H264/90000\n";
    auto deadline = std::chrono::steady_clock::now() + 30s;
    std::atomic<uint64_t> stray{0};
    kestrum::RtpInput input(AVIOInterruptCB{[](void *o) { return after_deadline(o) ? 1 : 0; }, &deadline}, stray);
    std::string error;
    ASSERT_TRUE(input.open(sdp, 0, &error)) << error;
    std::vector<char> read(sdp.size() + 1);
    EXPECT_EQ(avio_read(input.io(), reinterpret_cast<unsigned char *>(read.data()), static_cast<int>(read.size())),
              static_cast<int>(sdp.size()));
    input.receive();

    const UdpSender senders[] = {UdpSender(), UdpSender(), UdpSender("127.0.0.2")};
    for (const Sent &s : c.sent) senders[s.sender].send(port, s.datagram);
    std::vector<uint8_t> taken;
    while (taken.size() < c.taken.size()) {
        uint8_t packet[2048];
        const int n = avio_read_partial(input.io(), packet, sizeof packet);
        ASSERT_GT(n, 0) << "after " << taken.size() << " packets: " << kestrum::av_error_text(n);
        taken.push_back(packet[n - 1]);
    }
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(stray, c.sent.size() - c.taken.size());
    std::string first;
    EXPECT_EQ(input.take_first_stray(&first), stray > 0);
    EXPECT_FALSE(input.take_first_stray(&first));  // told once
}

INSTANTIATE_TEST_SUITE_P(
    Senders, RtpStream,
    ::testing::Values(
        StrayCase{
            "another sender", "", {{0, datagram(1, 96, 7)}, {1, datagram(2, 96, 8)}, {0, datagram(3, 96, 7)}}, {1, 3}},
        StrayCase{"another sender with the stream's SSRC",
                  "",
                  {{0, datagram(1, 96, 7)}, {2, datagram(2, 96, 7)}, {0, datagram(3, 96, 7)}},
                  {1, 3}},
        StrayCase{"another SSRC of the same sender",
                  "",
                  {{0, datagram(1, 96, 7)}, {0, datagram(2, 96, 8)}, {0, datagram(3, 96, 7)}},
                  {1, 3}},
        StrayCase{"no RTP first",
                  "",
                  {{1, {0x80, 0x60}},
                   {1, datagram(2, 96, 8, 1)},
                   {0, datagram(3, 96, 7)},
                   {1, datagram(4, 96, 8)},
                   {0, datagram(5, 96, 7)}},
                  {3, 5}},
        StrayCase{"a format not described first",
                  "",
                  {{1, datagram(1, 33, 8)}, {0, datagram(2, 96, 7)}, {1, datagram(3, 96, 8)}, {0, datagram(4, 96, 7)}},
                  {2, 4}},
        StrayCase{"reports",
                  "",
                  {{0, datagram(1, 200, 7)},
                   {0, datagram(2, 96, 7)},
                   {0, datagram(3, 200, 7)},
                   {0, datagram(4, 200, 8)},
                   {1, datagram(5, 200, 7)},
                   {0, datagram(6, 96, 7)}},
                  {2, 3, 6}},
        StrayCase{"a sender the filter leaves out",
                  "a=source-filter: incl IN IP4 * 127.0.0.2\n",
                  {{0, datagram(1, 96, 7)}, {2, datagram(2, 96, 8)}, {0, datagram(3, 96, 7)}, {2, datagram(4, 96, 8)}},
                  {2, 4}},
        StrayCase{"a sender the filter excludes",
                  "a=source-filter: excl IN IP4 * 127.0.0.1\n",
                  {{0, datagram(1, 96, 7)}, {2, datagram(2, 96, 8)}},
                  {2}}));

// Catches a wait for a packet that outlasts its interrupt (the source's stop or time-out): the
// reader could not be stopped while no packet came.
TEST(RtpStreamWait, EndsAtItsInterrupt) {
    auto deadline = std::chrono::steady_clock::now() + 200ms;
    std::atomic<uint64_t> stray{0};
    kestrum::RtpInput input(AVIOInterruptCB{[](void *o) { return after_deadline(o) ? 1 : 0; }, &deadline}, stray);
    std::string error;
    ASSERT_TRUE(
        input.open("v=0\nc=IN IP4 127.0.0.1\nm=video " + std::to_string(free_udp_port()) + " RTP/AVP 96\n", 0, &error))
        << error;
    input.receive();
    uint8_t packet[2048];
    EXPECT_EQ(avio_read_partial(input.io(), packet, sizeof packet), AVERROR_EXIT);
}

// Catches a port that another program receives on taken without a word (its packets would go to
// one of the two).
TEST(RtpStreamOpening, APortInUseIsRefusedWithTheReason) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), size), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    std::atomic<uint64_t> stray{0};
    kestrum::RtpInput input(AVIOInterruptCB{}, stray);
    std::string error;
    EXPECT_FALSE(input.open("v=0\nc=IN IP4 127.0.0.1\nm=video " + port + " RTP/AVP 96\n", 0, &error));
    EXPECT_EQ(error, "cannot receive its video on port " + port + ": bind: Address already in use");
    close(fd);
}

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
