// The encoder's footprint table against real opens. Each open runs in a child process of its own: a
// fork starts the child's VmPeak at its VmSize, and an address-space limit set there leaves the test
// process alone.
#include "frame.h"
#include "platform.h"
#include "platform_fixture.h"
#include "test_pattern.h"
#include "venc.h"
#include "venc_codec.h"

#include <kestrum/kestrum_venc.h>

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr int kSettled = 20;  // pictures without growth that count as the codec's steady state
constexpr int kMostPictures = 200;
constexpr unsigned kChildSeconds = 300;  // a child still running then hangs: SIGALRM ends it

struct Codec {
    const char *name;
    int32_t type;
};
constexpr Codec kCodecs[] = {{"H.264", CODEC_H264}, {"H.265", CODEC_H265}, {"MJPEG", CODEC_MJPEG}};

struct Size {
    uint32_t width;
    uint32_t height;
};
constexpr Size kSizes[] = {{640, 480}, {1920, 1080}};

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

kestrum::CodecSettings settings_of(int32_t type, Size size) {
    kestrum::CodecSettings s;
    s.codec_type = type;
    s.width = size.width;
    s.height = size.height;
    s.rc_mode = KESTRUM_RC_CBR;
    s.gop = 30;
    s.bit_rate_kbps = 4000;
    return s;
}

// A line of /proc/self/status in bytes, e.g. "VmPeak".
uint64_t status_bytes(const char *key) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    uint64_t kib = 0;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, key, n) == 0 && line[n] == ':') kib = std::strtoull(line + n + 1, nullptr, 10);
    }
    std::fclose(f);
    return kib * 1024;
}

// Runs `work` in a child; its text, or what ended the child otherwise. The text is what the child
// wrote, at most a line: empty when all went as expected.
std::string in_child(const std::function<std::string()> &work) {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return "no child";
    if (child == 0) {
        close(fds[0]);
        alarm(kChildSeconds);
        const std::string text = work();
        const ssize_t written = write(fds[1], text.data(), text.size());
        _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string text;
    char chunk[256];
    for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) return "the child was ended by signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0) return "the child failed with status " + std::to_string(WEXITSTATUS(status));
    return text;
}

// Feeds the codec test-pattern pictures at its size until its address space has not grown for
// kSettled pictures; its error when it fails.
std::string run_to_steady_state(kestrum::VideoCodec &codec, const kestrum::CodecSettings &s) {
    auto blocks = kestrum::MemoryBlocks::create();
    kestrum::TestPattern pattern;
    kestrum::FramePtr frame = kestrum::allocate_frame(*blocks, s.width, s.height, KESTRUM_PIXEL_NV12);
    if (!frame) return "no frame";
    uint64_t peak = status_bytes("VmPeak");
    std::string error;
    for (int n = 0, quiet = 0; n < kMostPictures && quiet < kSettled; ++n) {
        pattern.draw(static_cast<uint64_t>(n), *frame);
        frame->pts_us = n * 33333;
        if (!codec.encode(
                frame, false, [](const kestrum::EncodedPicture &) {}, &error))
            return error;
        const uint64_t now = status_bytes("VmPeak");
        quiet = now > peak ? 0 : quiet + 1;
        peak = now;
    }
    return "";
}

void limit_address_space(uint64_t bytes) {
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
}

}  // namespace

// The table's heap and stacks against the growth of a real open and its first pictures, the
// allocator kept to its main arena so that only what the codec allocates counts: never less, and
// not far more.
TEST(CodecFootprint, TableCoversARealOpenAndIsNotFarAboveIt) {
    if (sanitized()) GTEST_SKIP() << "a sanitizer's allocator maps memory its own way";
    for (const Codec &c : kCodecs) {
        for (const Size &size : kSizes) {
            const kestrum::CodecSettings s = settings_of(c.type, size);
            const kestrum::CodecFootprint table = kestrum::codec_footprint(s);
            const uint64_t figure = table.heap + table.threads * table.stack;
            std::string growth = in_child([&] {
                mallopt(M_ARENA_MAX, 1);
                const uint64_t before = status_bytes("VmSize");
                std::string error;
                auto codec = kestrum::VideoCodec::open_unchecked(s, &error);
                if (!codec) return "open: " + error;
                if (std::string e = run_to_steady_state(*codec, s); !e.empty()) return "encode: " + e;
                return std::to_string(status_bytes("VmPeak") - before);
            });
            const std::string where =
                std::string(c.name) + " at " + std::to_string(size.width) + "x" + std::to_string(size.height);
            ASSERT_TRUE(!growth.empty() && std::isdigit(static_cast<unsigned char>(growth[0])))
                << where << ": " << growth;
            const double measured = std::stod(growth);
            EXPECT_LE(measured, static_cast<double>(figure)) << where << ": the table is short";
            EXPECT_LE(static_cast<double>(figure), 1.75 * measured + 2.0 * kMiB)
                << where << ": the table asks for far more than a real open takes (" << measured / kMiB << " MiB)";
        }
    }
}

// Where the whole footprint just fits, a codec opens, starts its threads and runs; where it does
// not, the open is refused with the no-memory flag and the line that says how much is needed, and
// libx265 is never started to crash or wait forever.
TEST(CodecFootprint, CodecOpensWhereItsFootprintFitsAndIsRefusedWhereNot) {
    if (sanitized()) GTEST_SKIP() << "sanitizers reserve terabytes of address space: no limit leaves them room";
    for (const Codec &c : kCodecs) {
        const kestrum::CodecSettings s = settings_of(c.type, kSizes[0]);
        const uint64_t total = kestrum::codec_footprint(s).total();
        // The frame, the pattern's background and the pictures' own buffers come on top of the codec.
        const uint64_t room = kestrum::frame_bytes(s.width, s.height) * 4 + 8 * kMiB;
        EXPECT_EQ(in_child([&] {
                      limit_address_space(status_bytes("VmSize") + total + room);
                      std::string error;
                      auto codec = kestrum::VideoCodec::open(s, &error);
                      if (!codec) return "open: " + error;
                      return run_to_steady_state(*codec, s);
                  }),
                  "")
            << c.name << " with its footprint's room";

        const std::string needs = std::string("not enough memory for an ") + c.name +
                                  " encoder of 640x480 (needs about " + std::to_string((total + kMiB - 1) / kMiB) +
                                  " MB)";
        EXPECT_EQ(in_child([&] {
                      limit_address_space(status_bytes("VmSize") + total / 2);
                      std::string error;
                      bool no_memory = false;
                      auto codec = kestrum::VideoCodec::open(s, &error, &no_memory);
                      if (codec) return std::string("opened");
                      return no_memory ? error : "not a memory failure: " + error;
                  }),
                  needs)
            << c.name << " with half its footprint's room";
    }
}

// A size change that needs a codec the address space cannot hold is refused with the no-memory
// status, and the channel keeps its size and its running codec.
TEST(CodecFootprint, SizeChangeWithoutRoomKeepsTheChannelAsItWas) {
    if (sanitized()) GTEST_SKIP() << "sanitizers reserve terabytes of address space: no limit leaves them room";
    const kestrum::CodecSettings large = settings_of(CODEC_H265, {4096, 4096});
    EXPECT_EQ(in_child([&]() -> std::string {
                  if (QM_MPI_SYS_Init() != 0) return "the platform did not start";
                  EncoderChannelAttr small = encoder_channel(CODEC_H265, 320, 240);
                  small.max_width = 4096;
                  small.max_height = 4096;
                  if (QM_MPI_VENC_CreateChn(0, &small) != 0) return "no channel";
                  limit_address_space(status_bytes("VmSize") + kestrum::codec_footprint(large).total() / 2);
                  EncoderChannelAttr next = small;
                  next.width = next.height = 4096;
                  next.vir_width = next.vir_height = 0;
                  const int32_t st = QM_MPI_VENC_SetChnAttr(0, &next);
                  auto kept = kestrum::Platform::current()->block<kestrum::VencModule>().channel_attr(0);
                  const bool as_it_was = kept && kept->width == 320 && kept->height == 240;
                  QM_MPI_VENC_DestroyChn(0);
                  QM_MPI_SYS_Exit();
                  if (st != KESTRUM_STATUS(MOD_ID_VENC, ERR_CODE_NOMEM))
                      return "SetChnAttr status " + std::to_string(st);
                  return as_it_was ? "" : "the channel's size changed";
              }),
              "");
}

// libx264 crashes at a later picture once its memory failed: a codec whose call failed is replaced
// before its next picture, once there is room for it. Each run leaves the first pictures another
// amount of room, so that the memory runs out at one of their allocations after another.
TEST(CodecFootprint, CodecWhoseMemoryFailedIsReplacedBeforeItsNextPicture) {
    if (sanitized()) GTEST_SKIP() << "sanitizers reserve terabytes of address space: no limit leaves them room";
    const kestrum::CodecSettings s = settings_of(CODEC_H264, {1920, 1080});
    for (uint64_t room_mib = 1; room_mib <= 40; room_mib += 3) {
        EXPECT_EQ(in_child([&]() -> std::string {
                      auto blocks = kestrum::MemoryBlocks::create();
                      kestrum::TestPattern pattern;
                      kestrum::FramePtr frame = kestrum::allocate_frame(*blocks, s.width, s.height, KESTRUM_PIXEL_NV12);
                      pattern.draw(0, *frame);
                      std::string error;
                      auto codec = kestrum::VideoCodec::open_unchecked(s, &error);
                      if (!codec) return "open: " + error;
                      // The first pictures allocate much of the codec's memory.
                      const rlimit tight{status_bytes("VmSize") + room_mib * kMiB, RLIM_INFINITY};
                      setrlimit(RLIMIT_AS, &tight);
                      bool key_frame = false;
                      const auto keep = [&](const kestrum::EncodedPicture &p) { key_frame = p.key_frame; };
                      int encoded = 0;
                      for (int n = 0; n < 5; ++n) encoded += codec->encode(frame, false, keep, &error);
                      const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
                      setrlimit(RLIMIT_AS, &unlimited);
                      const bool failed = encoded < 5;
                      key_frame = false;
                      if (!codec->encode(frame, false, keep, &error)) return "once there is room: " + error;
                      return !failed || key_frame ? "" : "the new codec's first picture is not a key frame";
                  }),
                  "")
            << "with " << room_mib << " MiB for the first pictures";
    }
}
