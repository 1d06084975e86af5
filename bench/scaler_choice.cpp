// Which library the scaler group uses: libyuv against libswscale on 1920x1080 -> 1280x720 NV12, the
// camera's layout. Each candidate is timed (median of many runs on one core) and its picture compared
// with an exact area-average downscale of the same frame (PSNR of luma and of chroma), on the camera's
// test pattern and on a zone plate whose fine rings show aliasing.
// And how an encoder channel converts the camera's NV12 for the codecs that take planar 4:2:0 (H.265,
// and JPEG in full range) at the same size: libswscale against libyuv (convert_layout), timed alike.
extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include "frame.h"
#include "test_pattern.h"
#include "venc_codec.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// Every source picture has this size. The reference, the libswscale contexts and the scratch
// planes are all built from these constants and not from the picture passed in, so a picture of
// another size would not fit them.
constexpr int kSrcW = 1920, kSrcH = 1080;
constexpr int kRuns = 120;

// A tightly packed NV12 picture.
struct Nv12 {
    int w, h;
    std::vector<uint8_t> y, uv;
    // Rows have no padding, so the width is also the stride of both planes. Chroma has half the
    // rows but full-width ones, as each U,V pair covers 2x2 pixels: 1920x1080 gives 2,073,600 luma
    // and 1,036,800 chroma bytes. Both dimensions have to be even.
    Nv12(int width, int height)
        : w(width), h(height), y(static_cast<size_t>(width) * height), uv(static_cast<size_t>(width) * (height / 2)) {}
};

Nv12 test_pattern_picture() {
    auto blocks = kestrum::MemoryBlocks::create();
    auto frame = kestrum::allocate_frame(*blocks, kSrcW, kSrcH, KESTRUM_PIXEL_NV12);
    kestrum::TestPattern pattern;
    pattern.draw(37, *frame);
    Nv12 pic(kSrcW, kSrcH);
    // Each plane is copied as one run of bytes, which relies on the frame's rows being kSrcW bytes
    // apart with no padding between them.
    std::copy_n(frame->plane(0), pic.y.size(), pic.y.begin());
    std::copy_n(frame->plane(1), pic.uv.size(), pic.uv.begin());
    return pic;
}

// Rings whose frequency grows towards the corners, past what 1280x720 can hold.
Nv12 zone_plate_picture() {
    Nv12 pic(kSrcW, kSrcH);
    // The phase k * r^2 advances by pi * r / 1920 radians per pixel, so the rings narrow steadily
    // outwards: at the left edge, r = 960, one ring is 4 pixels wide.
    const double k = M_PI / (2.0 * kSrcW);
    for (int y = 0; y < kSrcH; ++y) {
        for (int x = 0; x < kSrcW; ++x) {
            const double dx = x - kSrcW / 2.0, dy = y - kSrcH / 2.0;
            // The amplitude keeps luma within 28 to 228, so the cast to a byte cannot wrap. The
            // centre, where the cosine is 1, gets 228.
            pic.y[static_cast<size_t>(y) * kSrcW + x] =
                static_cast<uint8_t>(std::lround(128 + 100 * std::cos(k * (dx * dx + dy * dy))));
        }
    }
    for (int y = 0; y < kSrcH / 2; ++y) {
        for (int x = 0; x < kSrcW / 2; ++x) {
            const double dx = x - kSrcW / 4.0, dy = y - kSrcH / 4.0;
            uint8_t *p = &pic.uv[static_cast<size_t>(y) * kSrcW + 2 * x];
            // Chroma coordinates are half the luma ones, so the factor 4 puts these rings at the
            // same place in the picture: 4 * 480^2 equals 960^2. At the side edges they are down
            // to 2 chroma samples per ring. Values stay within 68 to 188.
            p[0] = static_cast<uint8_t>(std::lround(128 + 60 * std::sin(4 * k * (dx * dx + dy * dy))));
            // V uses the product dx * dy, which gives hyperbolas instead of rings, so the two
            // components differ and a swap of U and V would show in the PSNR.
            p[1] = static_cast<uint8_t>(std::lround(128 + 60 * std::cos(4 * k * dx * dy)));
        }
    }
    return pic;
}

// Exact area average of one plane (`step` 2 for one component of interleaved UV): every output
// sample is the mean of the input area it covers, partial input samples weighted by their share.
void area_average(const uint8_t *src, int sw, int sh, int src_stride, int step, uint8_t *dst, int dw, int dh,
                  int dst_stride) {
    // Input samples per output sample, not necessarily whole: 1920 to 1280 gives 1.5.
    const double fx = static_cast<double>(sw) / dw, fy = static_cast<double>(sh) / dh;
    for (int oy = 0; oy < dh; ++oy) {
        const double y0 = oy * fy, y1 = y0 + fy;
        for (int ox = 0; ox < dw; ++ox) {
            const double x0 = ox * fx, x1 = x0 + fx;
            double sum = 0, weight = 0;
            // The upper bound is clamped because rounding in oy * fy + fy may end a hair above sh,
            // and ceil would then step one row past the plane. The columns are clamped likewise.
            for (int iy = static_cast<int>(y0); iy < std::min(sh, static_cast<int>(std::ceil(y1))); ++iy) {
                const double wy = std::min(y1, iy + 1.0) - std::max(y0, static_cast<double>(iy));
                for (int ix = static_cast<int>(x0); ix < std::min(sw, static_cast<int>(std::ceil(x1))); ++ix) {
                    // The overlap of input column ix with the span x0 to x1. At a ratio of 1.5,
                    // output column 1 spans 1.5 to 3.0 and takes half of input 1 and all of input
                    // 2, weights 0.5 and 1.
                    const double wx = std::min(x1, ix + 1.0) - std::max(x0, static_cast<double>(ix));
                    sum += wx * wy * src[static_cast<size_t>(iy) * src_stride + static_cast<size_t>(ix) * step];
                    weight += wx * wy;
                }
            }
            // Dividing by the weight actually gathered, not by fx * fy, keeps this a true mean
            // even where the clamp cut the area. A mean of bytes stays within 0 to 255, so the
            // cast is exact after rounding.
            dst[static_cast<size_t>(oy) * dst_stride + static_cast<size_t>(ox) * step] =
                static_cast<uint8_t>(std::lround(sum / weight));
        }
    }
}

Nv12 reference_downscale(const Nv12 &src, int dst_w, int dst_h) {
    Nv12 out(dst_w, dst_h);
    area_average(src.y.data(), kSrcW, kSrcH, kSrcW, 1, out.y.data(), dst_w, dst_h, dst_w);
    // U and V are averaged apart: the offset c picks the component and step 2 skips the other one,
    // in the source and in the output, so the two passes fill alternate bytes of one plane.
    for (int c = 0; c < 2; ++c) {
        area_average(src.uv.data() + c, kSrcW / 2, kSrcH / 2, kSrcW, 2, out.uv.data() + c, dst_w / 2, dst_h / 2, dst_w);
    }
    return out;
}

// Expects two planes of equal, nonzero size, since a sets the count for both. An error of 1 in
// every sample gives a mean square of 1 and about 48.13 dB. Interleaved chroma yields one figure
// for U and V together.
double psnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        se += d * d;
    }
    const double mse = se / static_cast<double>(a.size());
    // Identical planes would divide by zero, so 99 is reported for them instead of infinity.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

using Scale = std::function<void(const Nv12 &, Nv12 &)>;

Scale libyuv_nv12(libyuv::FilterMode mode) {
    return [mode](const Nv12 &s, Nv12 &d) {
        libyuv::NV12Scale(s.y.data(), s.w, s.uv.data(), s.w, s.w, s.h, d.y.data(), d.w, d.uv.data(), d.w, d.w, d.h,
                          mode);
    };
}

// Box filter on every plane: chroma split into U and V planes, scaled, and merged again.
Scale libyuv_planes_box() {
    // One scratch buffer, allocated outside the timed calls and shared by all copies of the
    // returned function, so those copies must not run at the same time. It holds source and
    // destination chroma together: at 1280x720 that is 1,036,800 + 460,800 of its 2,073,600 bytes.
    // A destination no larger than the source fits.
    auto planes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(kSrcW) * kSrcH);
    return [planes](const Nv12 &s, Nv12 &d) {
        const int scw = s.w / 2, sch = s.h / 2, dcw = d.w / 2, dch = d.h / 2;
        // Four planes laid end to end: source U, source V, scaled U, scaled V.
        uint8_t *su = planes->data(), *sv = su + scw * sch, *du = sv + scw * sch, *dv = du + dcw * dch;
        libyuv::ScalePlane(s.y.data(), s.w, s.w, s.h, d.y.data(), d.w, d.w, d.h, libyuv::kFilterBox);
        libyuv::SplitUVPlane(s.uv.data(), s.w, su, scw, sv, scw, scw, sch);
        libyuv::ScalePlane(su, scw, scw, sch, du, dcw, dcw, dch, libyuv::kFilterBox);
        libyuv::ScalePlane(sv, scw, scw, sch, dv, dcw, dcw, dch, libyuv::kFilterBox);
        libyuv::MergeUVPlane(du, dcw, dv, dcw, d.uv.data(), d.w, dcw, dch);
    };
}

Scale swscale(int flags, int dst_w, int dst_h) {
    // The context is made once, so its set-up is not part of the timing, and is freed with the
    // last copy of the function. It is tied to dst_w x dst_h: the picture passed as d must have
    // just that size.
    std::shared_ptr<SwsContext> ctx(
        sws_getContext(kSrcW, kSrcH, AV_PIX_FMT_NV12, dst_w, dst_h, AV_PIX_FMT_NV12, flags, nullptr, nullptr, nullptr),
        sws_freeContext);
    return [ctx](const Nv12 &s, Nv12 &d) {
        const uint8_t *src[] = {s.y.data(), s.uv.data()};
        const int src_stride[] = {s.w, s.w};
        uint8_t *dst[] = {d.y.data(), d.uv.data()};
        const int dst_stride[] = {d.w, d.w};
        sws_scale(ctx.get(), src, src_stride, 0, s.h, dst, dst_stride);
    };
}

double median_us(const Scale &scale, const Nv12 &src, int dst_w, int dst_h) {
    Nv12 out(dst_w, dst_h);
    // Untimed runs first, so that cold caches and first-use set-up stay out of the samples.
    for (int i = 0; i < 5; ++i) scale(src, out);
    std::vector<double> us;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        scale(src, out);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    // A full sort is not needed: this puts only the element at index 60 in its sorted place. With
    // 120 samples that is the upper of the two middle ones.
    std::nth_element(us.begin(), us.begin() + kRuns / 2, us.end());
    return us[kRuns / 2];
}

void compare(const Nv12 &pattern, const Nv12 &zone_plate, int dst_w, int dst_h) {
    const struct {
        std::string name;
        Scale scale;
    } candidates[] = {
        {"libyuv NV12Scale box", libyuv_nv12(libyuv::kFilterBox)},
        {"libyuv NV12Scale bilinear", libyuv_nv12(libyuv::kFilterBilinear)},
        {"libyuv planes box", libyuv_planes_box()},
        {"swscale area", swscale(SWS_AREA, dst_w, dst_h)},
        {"swscale bilinear", swscale(SWS_BILINEAR, dst_w, dst_h)},
        {"swscale fast_bilinear", swscale(SWS_FAST_BILINEAR, dst_w, dst_h)},
        {"swscale bicubic", swscale(SWS_BICUBIC, dst_w, dst_h)},
    };
    const Nv12 *pictures[] = {&pattern, &zone_plate};
    // Computed once, before any candidate runs, and in the same order as pictures, because the
    // loop below pairs the two arrays by index.
    const Nv12 references[] = {reference_downscale(pattern, dst_w, dst_h),
                               reference_downscale(zone_plate, dst_w, dst_h)};

    std::printf("\n%dx%d NV12 -> %dx%d NV12, one thread, median of %d runs; PSNR against an exact area average\n",
                kSrcW, kSrcH, dst_w, dst_h, kRuns);
    std::printf("%-26s %9s %13s %13s %13s %13s\n", "candidate", "us/frame", "pattern Y", "pattern UV", "zoneplate Y",
                "zoneplate UV");
    for (const auto &c : candidates) {
        // Speed is measured on the test pattern alone; the zone plate only serves the quality
        // columns.
        std::printf("%-26s %9.0f", c.name.c_str(), median_us(c.scale, pattern, dst_w, dst_h));
        for (size_t i = 0; i < std::size(pictures); ++i) {
            // A fresh, zeroed output for each picture, so nothing left by an earlier candidate can
            // count in this one's PSNR.
            Nv12 out(dst_w, dst_h);
            c.scale(*pictures[i], out);
            std::printf(" %10.2f dB %10.2f dB", psnr(out.y, references[i].y), psnr(out.uv, references[i].uv));
        }
        std::printf("\n");
    }
}

// NV12 to a planar layout of the same size: the encoder channel's conversion before its codec.
void compare_conversions(const Nv12 &pattern) {
    std::printf("\n%dx%d NV12 -> planar 4:2:0 of the same size, one thread, median of %d runs\n", kSrcW, kSrcH, kRuns);
    std::printf("%-34s %9s\n", "candidate", "us/frame");
    // NV12 has two planes; the third entry stays null with stride 0.
    const uint8_t *src[3] = {pattern.y.data(), pattern.uv.data(), nullptr};
    const int src_stride[3] = {kSrcW, kSrcW, 0};
    for (const AVPixelFormat to : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P}) {
        std::shared_ptr<AVFrame> out(av_frame_alloc(), [](AVFrame *f) { av_frame_free(&f); });
        // Format and size must be set before av_frame_get_buffer, which derives the planes from
        // them. It may pad the rows, hence the linesize handed to the conversion below.
        out->format = to;
        out->width = kSrcW;
        out->height = kSrcH;
        if (av_frame_get_buffer(out.get(), 0) < 0) return;
        std::shared_ptr<SwsContext> sws(
            sws_getContext(kSrcW, kSrcH, AV_PIX_FMT_NV12, kSrcW, kSrcH, to, SWS_BILINEAR, nullptr, nullptr, nullptr),
            sws_freeContext);
        const std::string target = to == AV_PIX_FMT_YUVJ420P ? "full-range planar" : "planar";
        // The lambdas capture by reference, so they are valid only within this pass of the loop,
        // while out and sws live.
        const struct {
            std::string name;
            std::function<void()> convert;
        } candidates[] = {
            {"swscale to " + target,
             [&] { sws_scale(sws.get(), src, src_stride, 0, kSrcH, out->data, out->linesize); }},
            {"convert_layout (libyuv) to " + target,
             [&] { kestrum::convert_layout(src, src_stride, AV_PIX_FMT_NV12, out.get()); }},
        };
        for (const auto &c : candidates) {
            // The same warm-up and median as in median_us, which cannot be used here because it
            // works on Nv12 outputs.
            for (int i = 0; i < 5; ++i) c.convert();
            std::vector<double> us;
            for (int i = 0; i < kRuns; ++i) {
                const auto start = std::chrono::steady_clock::now();
                c.convert();
                us.push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            }
            std::nth_element(us.begin(), us.begin() + kRuns / 2, us.end());
            std::printf("%-34s %9.0f\n", c.name.c_str(), us[kRuns / 2]);
        }
    }
}

}  // namespace

int main() {
    av_log_set_level(AV_LOG_ERROR);  // libswscale's note that the JPEG layouts are deprecated
    const Nv12 pattern = test_pattern_picture();
    const Nv12 zone_plate = zone_plate_picture();
    compare(pattern, zone_plate, 1280, 720);
    // A ratio of exactly 3, so each reference sample is the plain mean of nine whole input
    // samples, unlike the partial ones at 1280x720.
    compare(pattern, zone_plate, 640, 360);
    compare_conversions(pattern);
    return 0;
}
