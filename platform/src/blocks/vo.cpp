/*
 * Display output: the program binds a layer to the device, configures and enables both, places one
 * channel on the layer and sends it camera frames that the VI module has lent out. VoModule keeps
 * the settings and enforces the order of calls under one mutex, while a LayerOutput per enabled
 * layer does the drawing under a mutex of its own. A frame is drawn on the caller's thread into a
 * pooled picture, which then goes to the layer's sink. Sinks come from display outputs that the
 * first bind opens. Counts of accepted, dropped and still waiting pictures flow back into
 * per-layer totals when a layer closes. The C functions at the end forward to these methods.
 */
#include "vo.h"

#include "log.h"
#include "pipeline_graph.h"
#include "platform.h"
#include "record_check.h"
#include "runtime.h"
#include "shown.h"
#include "vi.h"

#include <algorithm>
#include <cstdio>

namespace kestrum {
namespace {

constexpr int32_t kMinSide = 16;
constexpr int32_t kMaxSide = 8192;
constexpr int32_t kMaxFrameRate = 240;
constexpr int32_t kMaxPriority = 7;

int32_t vo_status(int32_t code) {
    return status(MOD_ID_VO, code);
}

// The array is taken by reference so that its length comes from the type; a reserved field that
// changes size in its record stays fully checked.
template <class T, size_t N>
bool all_zero(const T (&words)[N]) {
    return std::all_of(words, words + N, [](T w) { return w == 0; });
}

int32_t check_device(int32_t dev) {
    return dev >= 0 && dev < KESTRUM_VO_MAX_DEV ? kOk : vo_status(ERR_CODE_INVALID_DEVID);
}

// Holds for negative values too: -3 % 2 is -1 in C++, which is not 0, so -3 counts as odd.
bool even(int32_t v) {
    return v % 2 == 0;
}
// Both ends are included: 16 and 8192 pass, while 15, 17 and 8194 fail.
bool valid_side(int32_t v) {
    return v >= kMinSide && v <= kMaxSide && even(v);
}

// Judges the record alone, without the module's state, so set_public_attr can call it before
// taking the lock. The colour must leave its top byte clear: 0x00102030 passes, 0xFF102030 does
// not.
int32_t check_public_attr(const VoPublicAttr &a) {
    RecordCheck check("QM_MPI_VO_SetPubAttr", "VoPublicAttr", MOD_ID_VO);
    check.in_range("background_color", a.background_color, a.background_color <= 0xFFFFFFu, "0xRRGGBB")
        .zero("reserved", all_zero(a.reserved))
        .supported("interface_type", a.interface_type, a.interface_type == VO_INTF_PANEL, "%u (the panel)",
                   VO_INTF_PANEL)
        .supported("interface_sync", a.interface_sync, a.interface_sync == VO_SYNC_PANEL_NATIVE,
                   "%u (the panel's own timing)", VO_SYNC_PANEL_NATIVE);
    return check.status();
}

// The display rectangle and the image size are checked independently and may differ; their ratio
// is the scale that LayerOutput::show applies. Nothing here compares the rectangle with the size
// of a real screen.
int32_t check_layer_attr(const VoLayerAttr &a) {
    const auto origin_ok = [](int32_t v) { return v >= 0 && even(v); };
    constexpr const char *kOrigin = "an even number, 0 or more";
    constexpr const char *kSide = "an even number from %d to %d";
    RecordCheck check("QM_MPI_VO_SetLayerAttr", "VoLayerAttr", MOD_ID_VO);
    check.in_range("disp_x", a.disp_x, origin_ok(a.disp_x), "%s", kOrigin)
        .in_range("disp_y", a.disp_y, origin_ok(a.disp_y), "%s", kOrigin)
        .in_range("disp_width", a.disp_width, valid_side(a.disp_width), kSide, kMinSide, kMaxSide)
        .in_range("disp_height", a.disp_height, valid_side(a.disp_height), kSide, kMinSide, kMaxSide)
        .in_range("image_width", a.image_width, valid_side(a.image_width), kSide, kMinSide, kMaxSide)
        .in_range("image_height", a.image_height, valid_side(a.image_height), kSide, kMinSide, kMaxSide)
        .in_range("frame_rate", a.frame_rate, a.frame_rate >= 1 && a.frame_rate <= kMaxFrameRate, "1 to %d",
                  kMaxFrameRate)
        .zero("reserved0", all_zero(a.reserved0))
        .zero("reserved1", a.reserved1 == 0)
        .supported("pixel_format", a.pixel_format, a.pixel_format == VO_LAYER_FORMAT_YUV420, "%d (YUV 4:2:0)",
                   VO_LAYER_FORMAT_YUV420)
        .supported("buffer_mode", a.buffer_mode, a.buffer_mode == VO_LAYER_DOUBLE_BUFFER, "%d (double buffered)",
                   VO_LAYER_DOUBLE_BUFFER);
    return check.status();
}

// The channel's rectangle lies in the layer's picture, with an even origin and size.
int32_t check_channel_attr(const VoChannelAttr &c, const VoLayerAttr &layer) {
    const auto origin_ok = [](int32_t v) { return v >= 0 && even(v); };
    // Unlike a layer's side, a channel's side has no minimum of 16: a rectangle 2 pixels wide is
    // accepted.
    const auto size_ok = [](int32_t v) { return v > 0 && even(v); };
    // The room left for the rectangle is the picture's side less the origin. In a picture 1920
    // wide with rect_x 1000, rect_width may be at most 920; with rect_x 1920 no width is left, so
    // every positive one is refused.
    RecordCheck check("QM_MPI_VO_SetChnAttr", "VoChannelAttr", MOD_ID_VO);
    check.in_range("priority", c.priority, c.priority >= 0 && c.priority <= kMaxPriority, "0 to %d", kMaxPriority)
        .in_range("alpha", c.alpha, c.alpha >= 0 && c.alpha <= VO_ALPHA_OPAQUE, "0 to %d", VO_ALPHA_OPAQUE)
        .zero("reserved0", c.reserved0 == 0)
        .zero("reserved1", all_zero(c.reserved1))
        .in_range("rect_x", c.rect_x, origin_ok(c.rect_x), "an even number, 0 or more")
        .in_range("rect_y", c.rect_y, origin_ok(c.rect_y), "an even number, 0 or more")
        .in_range("rect_width", c.rect_width, size_ok(c.rect_width) && c.rect_width <= layer.image_width - c.rect_x,
                  "an even number that keeps the rectangle in the layer's %d-wide picture", layer.image_width)
        .in_range("rect_height", c.rect_height,
                  size_ok(c.rect_height) && c.rect_height <= layer.image_height - c.rect_y,
                  "an even number that keeps the rectangle in the layer's %d-high picture", layer.image_height);
    return check.status();
}

// The program hands back the record it was lent; a changed layout would misread the pixels.
bool describes(const CameraFrame &record, const Frame &frame) {
    // The expected record is built afresh from the lent frame instead of being stored when it was
    // lent. Only the layout is compared: a changed timestamp passes, and send_frame uses the lent
    // frame's own. All three stride and offset entries must match, whatever the plane count.
    const CameraFrame lent = describe_frame(frame);
    return record.width == lent.width && record.height == lent.height && record.pixel_format == lent.pixel_format &&
           record.plane_count == lent.plane_count && std::equal(lent.stride, lent.stride + 3, record.stride) &&
           std::equal(lent.offset, lent.offset + 3, record.offset);
}

}  // namespace

// An enabled layer: draws each frame of its channel, scaled to the channel's place on the layer's
// display rectangle, over the device's background colour, and hands the picture to its sink.
class LayerOutput {
public:
    // Takes over the sink and copies the attributes, so the picture size and the background stay
    // fixed for as long as the layer is enabled. Pictures have the size of the display rectangle,
    // not of the layer's image.
    LayerOutput(int32_t layer, const VoLayerAttr &attr, YuvColour background, std::unique_ptr<LayerSink> sink)
        : layer_(layer),
          attr_(attr),
          background_(background),
          pictures_(attr.disp_width, attr.disp_height),
          sink_(std::move(sink)) {}

    // Holds the mutex through drawing and presenting, so the frames of one layer go out one at a
    // time and close() cannot take the sink away halfway. Exceptions are left to send_frame, which
    // counts the frame as lost.
    int32_t show(const Frame &frame, const VoChannelAttr &channel) {
        std::lock_guard lock(mutex_);
        // A send_frame that fetched this output just before disable_layer closed it ends here.
        if (!sink_) return vo_status(ERR_CODE_NOT_ENABLED);
        // Maps the channel's rectangle from image to display coordinates, relative to the display
        // rectangle's own corner. With a 1920x1080 image shown at 960x540, a channel at (960, 0)
        // of 960x1080 lands at (480, 0) with 480x540.
        const Rect place = scale_rect({channel.rect_x, channel.rect_y, channel.rect_width, channel.rect_height},
                                      attr_.image_width, attr_.image_height, attr_.disp_width, attr_.disp_height);
        std::shared_ptr<Picture> picture = pictures_.take();
        const bool covers_all = channel.alpha == VO_ALPHA_OPAQUE && place.x == 0 && place.y == 0 &&
                                place.width == attr_.disp_width && place.height == attr_.disp_height;
        // The fill can be skipped only when the frame overwrites every pixel. A smaller place
        // leaves a border, and an alpha below opaque lets what lies beneath show through; without
        // the fill both would show whatever the picture held before.
        if (!covers_all) picture->fill(background_);
        drawer_.draw(frame, *picture, place, channel.alpha);
        // A file that stopped taking frames has told why; every later frame of the layer is dropped.
        if (const int32_t st = sink_->present(picture)) return st;
        // Counts pictures the sink accepted. The sink may still drop some of them later, which is
        // why count_unshown takes those back.
        ++shown_;
        return kOk;
    }

    // While the sink is open its own drop count is asked for; afterwards the number saved by
    // close() stands in. The waiting count is known only from close(), so it is not filled in
    // here.
    VoModule::LayerCounts counts() const {
        std::lock_guard lock(mutex_);
        return {shown_, sink_ ? sink_->dropped() : dropped_};
    }

    // Closes the sink once the frame being shown, if any, is done.
    VoModule::LayerCounts close() {
        std::lock_guard lock(mutex_);
        // A second close finds no sink and returns the saved numbers again. The drop count is read
        // after finish(), so it takes in anything finishing adds, and before the reset destroys
        // the sink.
        if (sink_) {
            waiting_ = sink_->finish();
            dropped_ = sink_->dropped();
        }
        sink_.reset();
        return {shown_, dropped_, waiting_};
    }

private:
    const int32_t layer_;
    const VoLayerAttr attr_;
    const YuvColour background_;
    // When both locks are needed, VoModule's mutex is taken first, as in drops(). Nothing in this
    // class may call back into the module while holding this one, or the two could deadlock.
    mutable std::mutex mutex_;  // guards the members below
    PicturePool pictures_;
    FrameDrawer drawer_;
    // Null once closed; show() and counts() go by that.
    std::unique_ptr<LayerSink> sink_;
    uint64_t shown_ = 0;
    uint64_t dropped_ = 0;  // once closed
    uint64_t waiting_ = 0;  // once closed
};

VoModule::VoModule(Platform &platform) : platform_(platform) {}

// Harmless after an earlier stop(): the outputs have been moved out by then, so nothing is closed
// or counted twice.
VoModule::~VoModule() {
    stop();
}

// A layer out of range gives the same code as a device out of range; there is no separate one for
// layers.
int32_t VoModule::check_layer(int32_t layer) const {
    return layer >= 0 && layer < KESTRUM_VO_MAX_LAYER ? kOk : vo_status(ERR_CODE_INVALID_DEVID);
}

int32_t VoModule::check_channel(int32_t layer, int32_t chn) const {
    if (int32_t st = check_layer(layer)) return st;
    return chn >= 0 && chn < KESTRUM_VO_MAX_CHN ? kOk : vo_status(ERR_CODE_INVALID_CHNID);
}

// The caller holds mutex_.
bool VoModule::device_has_enabled_layer(int32_t dev) const {
    return std::any_of(layers_.begin(), layers_.end(), [dev](const Layer &l) { return l.device == dev && l.enabled; });
}

// A device of 0 or more marks a bound layer, -1 an unbound one. The caller holds mutex_.
bool VoModule::any_layer_bound() const {
    return std::any_of(layers_.begin(), layers_.end(), [](const Layer &l) { return l.device >= 0; });
}

// Binding must come before the device is enabled. A layer that is already bound is refused even
// when it is bound to the same device.
int32_t VoModule::bind_layer(int32_t layer, int32_t dev, int32_t mode) {
    if (int32_t st = check_layer(layer)) return st;
    if (int32_t st = check_device(dev)) return st;
    if (mode != VO_BIND_VIDEO) return vo_status(ERR_CODE_NOT_SUPPORT);
    std::lock_guard lock(mutex_);
    Layer &l = layers_[static_cast<size_t>(layer)];
    if (l.device >= 0) return vo_status(ERR_CODE_EXIST);
    if (device_enabled_) return vo_status(ERR_CODE_NOT_PERM);
    // The first bind opens the outputs and later binds share them. They outlast an unbind and go
    // only with close_outputs or stop. The layer's device is set after this step, so a failed open
    // leaves the layer unbound.
    if (!outputs_) {
        std::string why;
        const PlatformSettings &settings = platform_.settings();
        if (int32_t st =
                open_display_outputs(settings.display, settings.y4m_path, "KESTRUM_DISPLAY", &outputs_, &why)) {
            platform_log(2, "QM_MPI_VO_BindLayer", "%s", why.c_str());
            return st;
        }
    }
    l.device = dev;
    return kOk;
}

int32_t VoModule::unbind_layer(int32_t layer, int32_t dev) {
    if (int32_t st = check_layer(layer)) return st;
    if (int32_t st = check_device(dev)) return st;
    std::lock_guard lock(mutex_);
    Layer &l = layers_[static_cast<size_t>(layer)];
    // Covers both a layer bound elsewhere and an unbound one, whose -1 never equals a device
    // number that passed the check.
    if (l.device != dev) return vo_status(ERR_CODE_UNEXIST);
    if (l.enabled) return vo_status(ERR_CODE_BUSY);
    // Together with the check above this fixes the way down: disable the layer, then the device,
    // then unbind.
    if (device_enabled_) return vo_status(ERR_CODE_NOT_PERM);
    // The layer's settings go with the binding, so after the next bind it has to be configured
    // again before it can be enabled.
    l.device = -1;
    l.attr = {};
    l.configured = false;
    l.splice_mode = VO_SPLICE_OVERLAY;
    return kOk;
}

int32_t VoModule::set_public_attr(int32_t dev, const VoPublicAttr *attr) {
    if (int32_t st = check_device(dev)) return st;
    if (!attr) return vo_status(ERR_CODE_NULL_PTR);
    if (int32_t st = check_public_attr(*attr)) return st;
    std::lock_guard lock(mutex_);
    // The colour is read when a layer is enabled. Since a layer can be enabled only on an enabled
    // device, and the device cannot be disabled under an enabled layer, no open layer can hold an
    // outdated colour.
    if (device_enabled_) return vo_status(ERR_CODE_NOT_PERM);
    device_attr_ = *attr;
    device_configured_ = true;
    return kOk;
}

int32_t VoModule::enable_device(int32_t dev) {
    if (int32_t st = check_device(dev)) return st;
    std::lock_guard lock(mutex_);
    if (!device_configured_) return vo_status(ERR_CODE_NOT_CONFIG);
    if (device_enabled_) return vo_status(ERR_CODE_EXIST);
    device_enabled_ = true;
    return kOk;
}

int32_t VoModule::disable_device(int32_t dev) {
    if (int32_t st = check_device(dev)) return st;
    std::lock_guard lock(mutex_);
    if (!device_enabled_) return vo_status(ERR_CODE_NOT_ENABLED);
    // Keeps the rule that an enabled layer sits on an enabled device.
    if (device_has_enabled_layer(dev)) return vo_status(ERR_CODE_BUSY);
    device_enabled_ = false;
    return kOk;
}

int32_t VoModule::set_layer_attr(int32_t layer, const VoLayerAttr *attr) {
    if (int32_t st = check_layer(layer)) return st;
    if (!attr) return vo_status(ERR_CODE_NULL_PTR);
    if (int32_t st = check_layer_attr(*attr)) return st;
    std::lock_guard lock(mutex_);
    Layer &l = layers_[static_cast<size_t>(layer)];
    // An unbound layer cannot be configured; unbind_layer would have cleared the settings anyway.
    if (l.device < 0) return vo_status(ERR_CODE_UNEXIST);
    // The open LayerOutput works on its own copy of the attributes, and the channel's rectangle
    // was checked against these; a change now would make them disagree.
    if (l.enabled) return vo_status(ERR_CODE_NOT_PERM);
    l.attr = *attr;
    l.configured = true;
    return kOk;
}

// The mode is kept for the pipeline graph. LayerOutput is not given it, so the layer's one channel
// is drawn alike in both modes.
int32_t VoModule::set_splice_mode(int32_t layer, int32_t mode) {
    if (int32_t st = check_layer(layer)) return st;
    if (mode != VO_SPLICE_OVERLAY && mode != VO_SPLICE_TILE) return vo_status(ERR_CODE_ILLEGAL_PARAM);
    std::lock_guard lock(mutex_);
    Layer &l = layers_[static_cast<size_t>(layer)];
    if (l.device < 0) return vo_status(ERR_CODE_UNEXIST);
    if (l.enabled) return vo_status(ERR_CODE_NOT_PERM);
    l.splice_mode = mode;
    return kOk;
}

int32_t VoModule::enable_layer(int32_t layer) {
    if (int32_t st = check_layer(layer)) return st;
    std::lock_guard lock(mutex_);
    Layer &l = layers_[static_cast<size_t>(layer)];
    if (l.device < 0) return vo_status(ERR_CODE_UNEXIST);
    if (l.enabled) return vo_status(ERR_CODE_EXIST);
    if (!device_enabled_) return vo_status(ERR_CODE_NOT_ENABLED);
    if (!l.configured) return vo_status(ERR_CODE_NOT_CONFIG);
    const LayerFormat format{
        layer, l.attr.disp_x, l.attr.disp_y, l.attr.disp_width, l.attr.disp_height, l.attr.frame_rate};
    std::unique_ptr<LayerSink> sink;
    std::string why;
    // outputs_ is set here because the layer is bound: bind_layer opens the outputs before it
    // binds, and close_outputs refuses while a layer is bound.
    if (int32_t st = outputs_->open_layer(format, &sink, &why)) {
        platform_log(2, "QM_MPI_VO_EnableLayer", "VO layer %d: %s", layer, why.c_str());
        return st;
    }
    l.output =
        std::make_shared<LayerOutput>(layer, l.attr, yuv_from_rgb(device_attr_.background_color), std::move(sink));
    // Set last, so that a sink that fails to open, or an exception while the output is made,
    // leaves the layer disabled and free to be tried again.
    l.enabled = true;
    return kOk;
}

int32_t VoModule::disable_layer(int32_t layer) {
    if (int32_t st = check_layer(layer)) return st;
    // The output is moved out under the lock but closed outside it. Closing waits for a frame
    // being drawn and for the sink to finish, and calls for other layers should not wait with it.
    std::shared_ptr<LayerOutput> output;
    {
        std::lock_guard lock(mutex_);
        Layer &l = layers_[static_cast<size_t>(layer)];
        if (!l.enabled) return vo_status(ERR_CODE_NOT_ENABLED);
        // The channel has to be disabled first.
        if (l.channel.enabled) return vo_status(ERR_CODE_BUSY);
        l.enabled = false;
        // The channel's settings are dropped, so it must be configured again after the layer is
        // next enabled. The layer's own attributes stay.
        l.channel = Channel{};
        output = std::move(l.output);
    }
    const LayerCounts counts = output->close();
    platform_log(5, "QM_MPI_VO_DisableLayer",
                 "VO layer %d: %llu frames reached its output, %llu of them were never shown", layer,
                 static_cast<unsigned long long>(counts.shown),
                 static_cast<unsigned long long>(counts.dropped + counts.waiting));
    std::lock_guard lock(mutex_);
    // Kept for counts(), which has no output left to ask.
    closed_counts_[static_cast<size_t>(layer)] = counts;
    count_unshown(static_cast<size_t>(layer), counts, false);
    return kOk;
}

// Corrects the totals once an output has closed; the caller holds mutex_. The pictures were
// counted out when the sink accepted them. If 100 were accepted, 3 dropped and 2 left waiting, 5
// are withdrawn and 95 remain out; the 3 count as queue drops, and the 2 as waiting at exit or as
// stopped, depending on at_exit.
void VoModule::count_unshown(size_t layer, const LayerCounts &closed, bool at_exit) {
    flow_[layer].withdraw_out(closed.dropped + closed.waiting);
    drops_[layer].queue_full += closed.dropped;
    (at_exit ? waiting_at_exit_[layer] : stopped_[layer]) += closed.waiting;
}

int32_t VoModule::set_channel_attr(int32_t layer, int32_t chn, const VoChannelAttr *attr) {
    if (int32_t st = check_channel(layer, chn)) return st;
    if (!attr) return vo_status(ERR_CODE_NULL_PTR);
    std::lock_guard lock(mutex_);
    Layer &l = layers_[static_cast<size_t>(layer)];
    // The rectangle is checked against the layer's attributes, which cannot change while the layer
    // is enabled, so a rectangle accepted here stays within the picture.
    if (!l.enabled) return vo_status(ERR_CODE_NOT_ENABLED);
    if (l.channel.enabled) return vo_status(ERR_CODE_NOT_PERM);
    if (int32_t st = check_channel_attr(*attr, l.attr)) return st;
    l.channel.attr = *attr;
    l.channel.configured = true;
    return kOk;
}

int32_t VoModule::enable_channel(int32_t layer, int32_t chn) {
    if (int32_t st = check_channel(layer, chn)) return st;
    std::lock_guard lock(mutex_);
    Layer &l = layers_[static_cast<size_t>(layer)];
    if (!l.enabled) return vo_status(ERR_CODE_NOT_ENABLED);
    if (!l.channel.configured) return vo_status(ERR_CODE_NOT_CONFIG);
    if (l.channel.enabled) return vo_status(ERR_CODE_EXIST);
    l.channel.enabled = true;
    return kOk;
}

int32_t VoModule::disable_channel(int32_t layer, int32_t chn) {
    if (int32_t st = check_channel(layer, chn)) return st;
    std::lock_guard lock(mutex_);
    Layer &l = layers_[static_cast<size_t>(layer)];
    if (!l.channel.enabled) return vo_status(ERR_CODE_NOT_ENABLED);
    // The settings stay, so the channel can be enabled again without setting them anew. A
    // send_frame already past its own check still shows its frame.
    l.channel.enabled = false;
    return kOk;
}

// Shows one frame on the caller's thread and returns when the sink has taken or refused it. The
// record only names the frame: the pixels come from the frame VI lent under the same memory block
// handle.
int32_t VoModule::send_frame(int32_t layer, int32_t chn, const CameraFrame *frame, int32_t wait_ms) {
    if (int32_t st = check_channel(layer, chn)) return st;
    if (!frame) return vo_status(ERR_CODE_NULL_PTR);
    if (wait_ms < KESTRUM_WAIT_FOREVER) return vo_status(ERR_CODE_ILLEGAL_PARAM);
    // Both are copied under the lock so that drawing runs without it. The shared pointer keeps the
    // output alive if disable_layer lets go of it meanwhile; show() then finds the sink closed.
    std::shared_ptr<LayerOutput> output;
    VoChannelAttr channel{};
    {
        std::lock_guard lock(mutex_);
        const Layer &l = layers_[static_cast<size_t>(layer)];
        if (!l.channel.enabled) return vo_status(ERR_CODE_NOT_ENABLED);
        output = l.output;
        channel = l.channel.attr;
    }
    // The frame stays alive while it is drawn, even should the program release it meanwhile.
    const FramePtr lent = platform_.vi().lent_frame(frame->mb_handle);
    // The handle matches no frame the program currently holds, for example one it has already
    // released. Frames refused up to here are not counted at all.
    if (!lent) return vo_status(ERR_CODE_UNEXIST);
    if (!describes(*frame, *lent)) return vo_status(ERR_CODE_ILLEGAL_PARAM);
    FlowCounters &flow = flow_[static_cast<size_t>(layer)];
    // From here each frame is accounted for once: as out, in lost_, or as a failed drop.
    flow.count_in();
    int32_t st = kOk;
    bool lost = false;  // counted by lost_
    const int64_t started = slice_start();
    try {
        st = output->show(*lent, channel);
    } catch (const std::bad_alloc &e) {
        // The handler for bad_alloc must stand before the general one, which would otherwise catch
        // it too and hide that memory ran out.
        lost_[static_cast<size_t>(layer)].lose_for_memory(
            "VO", "VO layer %d: a frame is not shown: no memory for it (%s)", layer, e.what());
        st = vo_status(ERR_CODE_NOMEM);
        lost = true;
    } catch (const std::exception &e) {
        lost_[static_cast<size_t>(layer)].lose("VO", "VO layer %d: a frame is not shown: %s", layer, e.what());
        st = vo_status(ERR_CODE_NOMEM);
        lost = true;
    }
    if (st == kOk) {
        // The timestamp comes from the lent frame, not from the program's record, whose timestamp
        // is never compared.
        flow.count_out(lent->pts_us);
    } else if (!lost) {
        // The lock was released before drawing, so it is taken again for drops_. A frame that came
        // just after its layer was closed is counted here as well.
        std::lock_guard lock(mutex_);
        ++drops_[static_cast<size_t>(layer)].failed;  // the display refused or failed it
    }
    // Only a shown frame is put on the timeline, with its work measured from before the drawing
    // began.
    if (Timeline *timeline = kestrum::timeline(); timeline && st == kOk) {
        timeline->frame_work("show", started, journey_mark(*lent), JourneyStep::Next);
    }
    return st;
}

int32_t VoModule::close_outputs() {
    std::unique_ptr<DisplayOutputs> outputs;
    {
        std::lock_guard lock(mutex_);
        if (!outputs_) return vo_status(ERR_CODE_UNEXIST);
        // This covers enabled layers too, since an enabled layer cannot be unbound. Every layer
        // must therefore be unbound before the outputs can close.
        if (any_layer_bound()) return vo_status(ERR_CODE_BUSY);
        // Once moved out, outputs_ is null, so a second call reports that there is nothing to
        // close, and the next bind opens the outputs afresh.
        outputs = std::move(outputs_);
    }
    outputs.reset();  // for windows: disconnects from the window system and ends its thread
    return kOk;
}

VoModule::LayerCounts VoModule::counts(int32_t layer) const {
    // An unknown layer yields empty counts rather than an error.
    if (check_layer(layer)) return {};
    std::shared_ptr<LayerOutput> output;
    {
        std::lock_guard lock(mutex_);
        // Only the pointer is fetched under the lock: the output's own counts() may have to wait
        // for a frame being drawn.
        output = layers_[static_cast<size_t>(layer)].output;
        if (!output) return closed_counts_[static_cast<size_t>(layer)];
    }
    return output->counts();
}

int32_t VoModule::check_port(const BindPoint &, PortRole) const {
    // Frames reach the display through QM_MPI_VO_SendFrame only.
    return vo_status(ERR_CODE_NOT_SUPPORT);
}

// Takes everything down whatever state the program left it in, without the order the single calls
// demand. The state is cleared under the lock first, so new calls find nothing enabled; the slow
// closing follows without it.
void VoModule::stop() {
    std::array<std::shared_ptr<LayerOutput>, KESTRUM_VO_MAX_LAYER> outputs;
    std::unique_ptr<DisplayOutputs> display;
    {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < layers_.size(); ++i) outputs[i] = std::move(layers_[i].output);
        layers_ = {};
        device_enabled_ = false;
        display = std::move(outputs_);
    }
    // Layers first: a window closes before the window system goes.
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (!outputs[i]) continue;
        const LayerCounts counts = outputs[i]->close();
        // Taken anew for each layer, after its close, so that the lock is never held while a sink
        // finishes.
        std::lock_guard lock(mutex_);
        count_unshown(i, counts, true);
    }
    display.reset();
}

// A frame the layer took but its output never showed counts as dropped.
void VoModule::describe(PipelineGraph &graph) const {
    std::lock_guard lock(mutex_);
    // A program that never touched the display gets no display block in its graph.
    if (!device_configured_ && !device_enabled_ && !any_layer_bound()) return;
    GraphBlock &block = graph.block("vo", "VO display");
    block.nodes.push_back(device_node());
    for (size_t i = 0; i < layers_.size(); ++i) {
        const Layer &l = layers_[i];
        if (l.device < 0 && !l.configured) continue;
        block.nodes.push_back(layer_node(i));
        // Copied, not referenced: the push_back for the channel may move the nodes and leave a
        // reference dangling.
        const std::string layer = block.nodes.back().id;
        if (l.device >= 0) graph.edges.push_back({layer, "vo_dev" + std::to_string(l.device), EdgeKind::Within, ""});
        // A channel appears once configured, even while disabled; only an enabled one gets the
        // edge from the program.
        if (!l.channel.configured) continue;
        block.nodes.push_back(channel_node(i));
        graph.edges.push_back({block.nodes.back().id, layer, EdgeKind::Within, ""});
        if (l.channel.enabled)
            graph.edges.push_back({std::string(kProgramNode), block.nodes.back().id, EdgeKind::Program, "SendFrame"});
    }
}

// The caller holds mutex_, as for the other two node builders.
GraphNode VoModule::device_node() const {
    const PlatformSettings &settings = platform_.settings();
    GraphNode node{"vo_dev0", "VO device 0", {}, GraphColumn::DisplayDevice, 0};
    node.add("output", settings.display == DisplaySink::Window ? "window"
                       : settings.display == DisplaySink::Y4m  ? "y4m:" + shown(settings.y4m_path, Shape::Address)
                                                               : "none");
    if (device_configured_) {
        // The mask limits the colour to six digits, so the text takes 8 bytes with '#' and the
        // terminator. 0x0000FF becomes "#0000ff".
        char background[16];
        std::snprintf(background, sizeof background, "#%06x", device_attr_.background_color & 0xFFFFFFu);
        node.add("background", background);
    }
    node.add("state", device_enabled_ ? "enabled" : device_configured_ ? "configured, disabled" : "not configured");
    return node;
}

GraphNode VoModule::layer_node(size_t layer) const {
    const Layer &l = layers_[layer];
    GraphNode node{"vo_layer" + std::to_string(layer),
                   "VO layer " + std::to_string(layer),
                   {},
                   GraphColumn::DisplayLayer,
                   static_cast<int>(layer)};
    if (l.configured) {
        const VoLayerAttr &a = l.attr;
        node.add("picture", size_text(a.image_width, a.image_height))
            .add("on the device", rectangle_text(a.disp_x, a.disp_y, a.disp_width, a.disp_height))
            .add("pixel format", "YUV 4:2:0")
            .add("rate", std::to_string(a.frame_rate) + " fps");
    }
    node.add("splice", l.splice_mode == VO_SPLICE_TILE ? "tile" : "overlay");
    node.add("state", l.enabled ? "enabled" : l.configured ? "configured, disabled" : "not configured");
    return node;
}

GraphNode VoModule::channel_node(size_t layer) const {
    const Channel &ch = layers_[layer].channel;
    const VoChannelAttr &a = ch.attr;
    // summarize() builds the same id for this channel, so a change to one needs the same change in
    // the other.
    GraphNode node{"vo_layer" + std::to_string(layer) + "_chn0",
                   "VO layer " + std::to_string(layer) + " channel 0",
                   {},
                   GraphColumn::DisplayChannel,
                   static_cast<int>(layer)};
    node.add("rectangle", rectangle_text(a.rect_x, a.rect_y, a.rect_width, a.rect_height))
        .add("priority", std::to_string(a.priority))
        .add("alpha", std::to_string(a.alpha))
        .add("state", ch.enabled ? "enabled" : "disabled");
    return node;
}

// Gathers a layer's drops from three places; the caller holds mutex_. A closed output's drops are
// already in drops_, and its pointer is gone from the layer, so they are not added twice.
Drops VoModule::drops(size_t layer) const {
    Drops drops = drops_[layer];
    // An open output's drops are withdrawn from the frames out when it closes.
    if (const std::shared_ptr<LayerOutput> &output = layers_[layer].output)
        drops.queue_full += output->counts().dropped;
    drops.out_of_memory += lost_[layer].out_of_memory();
    // What was lost for reasons other than memory: with 5 lost in all and 2 of them for memory, 2
    // go to out_of_memory and 3 to failed.
    drops.failed += lost_[layer].count() - lost_[layer].out_of_memory();
    return drops;
}

void VoModule::summarize(std::vector<ChannelSummary> &out) const {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < flow_.size(); ++i) {
        // Layers that never took a frame are left out of the summary.
        if (!flow_[i].used()) continue;
        InFlight in_flight;
        in_flight.add(stopped_[i], "let go when the layer was disabled")
            .add(waiting_at_exit_[i], "waiting for the screen");
        // A layer's one channel takes its frames, from the program by SendFrame.
        out.push_back(flow_[i].summary("VO layer " + std::to_string(i), "vo_layer" + std::to_string(i) + "_chn0",
                                       drops(i), in_flight, true));
        out.back().frames.from_program = out.back().frames.in;
    }
}

void VoModule::mark_started() {
    std::lock_guard lock(mutex_);
    // The drops so far go in with the mark, so this must use the same drops() as the summary for
    // the two to be comparable.
    for (size_t i = 0; i < flow_.size(); ++i) flow_[i].mark_started(drops(i).total());
}

}  // namespace kestrum

// ---- The C interface ----

using kestrum::block_call;
using kestrum::Call;
using kestrum::record;
using kestrum::VoModule;

extern "C" {

// This and the functions below share one pattern: block_call gets the call's id, its plain
// arguments, its records, and the method to run on the module. Ranges and order are checked in the
// method, not here.
int32_t QM_MPI_VO_BindLayer(int32_t layer, int32_t dev, int32_t mode) {
    return block_call<VoModule>(Call::VO_BindLayer, {layer, dev, mode}, {},
                                [&](VoModule &vo) { return vo.bind_layer(layer, dev, mode); });
}

int32_t QM_MPI_VO_UnBindLayer(int32_t layer, int32_t dev) {
    return block_call<VoModule>(Call::VO_UnBindLayer, {layer, dev}, {},
                                [&](VoModule &vo) { return vo.unbind_layer(layer, dev); });
}

// The pointer reaches the method as the program gave it, and the null check is made there.
int32_t QM_MPI_VO_SetPubAttr(int32_t dev, const VoPublicAttr *attr) {
    return block_call<VoModule>(Call::VO_SetPubAttr, {dev}, {record(attr)},
                                [&](VoModule &vo) { return vo.set_public_attr(dev, attr); });
}

int32_t QM_MPI_VO_Enable(int32_t dev) {
    return block_call<VoModule>(Call::VO_Enable, {dev}, {}, [&](VoModule &vo) { return vo.enable_device(dev); });
}

int32_t QM_MPI_VO_Disable(int32_t dev) {
    return block_call<VoModule>(Call::VO_Disable, {dev}, {}, [&](VoModule &vo) { return vo.disable_device(dev); });
}

int32_t QM_MPI_VO_SetLayerAttr(int32_t layer, const VoLayerAttr *attr) {
    return block_call<VoModule>(Call::VO_SetLayerAttr, {layer}, {record(attr)},
                                [&](VoModule &vo) { return vo.set_layer_attr(layer, attr); });
}

int32_t QM_MPI_VO_SetLayerSpliceMode(int32_t layer, int32_t mode) {
    return block_call<VoModule>(Call::VO_SetLayerSpliceMode, {layer, mode}, {},
                                [&](VoModule &vo) { return vo.set_splice_mode(layer, mode); });
}

int32_t QM_MPI_VO_EnableLayer(int32_t layer) {
    return block_call<VoModule>(Call::VO_EnableLayer, {layer}, {},
                                [&](VoModule &vo) { return vo.enable_layer(layer); });
}

int32_t QM_MPI_VO_DisableLayer(int32_t layer) {
    return block_call<VoModule>(Call::VO_DisableLayer, {layer}, {},
                                [&](VoModule &vo) { return vo.disable_layer(layer); });
}

int32_t QM_MPI_VO_SetChnAttr(int32_t layer, int32_t chn, const VoChannelAttr *attr) {
    return block_call<VoModule>(Call::VO_SetChnAttr, {layer, chn}, {record(attr)},
                                [&](VoModule &vo) { return vo.set_channel_attr(layer, chn, attr); });
}

int32_t QM_MPI_VO_EnableChn(int32_t layer, int32_t chn) {
    return block_call<VoModule>(Call::VO_EnableChn, {layer, chn}, {},
                                [&](VoModule &vo) { return vo.enable_channel(layer, chn); });
}

int32_t QM_MPI_VO_DisableChn(int32_t layer, int32_t chn) {
    return block_call<VoModule>(Call::VO_DisableChn, {layer, chn}, {},
                                [&](VoModule &vo) { return vo.disable_channel(layer, chn); });
}

// The wait time is listed with the plain arguments although it comes after the record in the
// signature.
int32_t QM_MPI_VO_SendFrame(int32_t layer, int32_t chn, const CameraFrame *frame, int32_t wait_ms) {
    return block_call<VoModule>(Call::VO_SendFrame, {layer, chn, wait_ms}, {record(frame)},
                                [&](VoModule &vo) { return vo.send_frame(layer, chn, frame, wait_ms); });
}

int32_t QM_MPI_VO_CloseFd(void) {
    return block_call<VoModule>(Call::VO_CloseFd, {}, {}, [&](VoModule &vo) { return vo.close_outputs(); });
}

}  // extern "C"
