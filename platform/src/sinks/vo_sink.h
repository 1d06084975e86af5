// Where the display's layers appear, as KESTRUM_DISPLAY chooses: windows, Y4M files, or nowhere
// (frames are only counted). The display opens its outputs when its first layer is bound (for
// windows: the connection to the window system) and closes them at QM_MPI_VO_CloseFd; each enabled
// layer has a sink of its own. The detector's view (KESTRUM_IVS_VIEW) shows its pictures through the
// same outputs, one sink per detector channel.
#pragma once

#include "settings.h"
#include "vo_picture.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kestrum {

// What one layer shows: pictures of its display size, at its place on the screen and its frame rate
// (frame_rate / frame_rate_base pictures a second).
struct LayerFormat {
    int32_t layer = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t frame_rate = 0;
    int32_t frame_rate_base = 1;
    // Whose pictures these are, with `layer` its number: in a window's title ("VO layer 1"), and in
    // the name of the Y4M file of a number other than 0 ("NAME-layer1.EXT").
    const char *owner = "VO layer";
    const char *file_tag = "layer";
};

// One layer's output. Used by one thread at a time.
class LayerSink {
public:
    virtual ~LayerSink() = default;
    // Shows one picture, without waiting for the screen: 0, or a status; a sink whose output fails tells
    // why itself, once (a file: output_file.h).
    virtual int32_t present(const PicturePtr &picture) = 0;
    // Pictures taken (present gave 0) and never shown: replaced by a newer one before the screen
    // refreshed, or sent to a window that has been closed.
    virtual uint64_t dropped() const { return 0; }
    // Takes no more pictures; returns how many it took and will now never show (one still waiting
    // for the screen), apart from dropped().
    virtual uint64_t finish() { return 0; }
};

class DisplayOutputs {
public:
    virtual ~DisplayOutputs() = default;
    // 0 and the layer's sink, or a status and the reason.
    virtual int32_t open_layer(const LayerFormat &format, std::unique_ptr<LayerSink> *sink, std::string *why) = 0;
};

// 0 and the outputs of this kind (with the path of its Y4M file, and the setting that named it), or a
// status and the reason.
int32_t open_display_outputs(DisplaySink kind, const std::string &y4m_path, const char *setting,
                             std::unique_ptr<DisplayOutputs> *outputs, std::string *why);

// Each kind of output (vo_sink_*.cpp).
std::unique_ptr<DisplayOutputs> make_counting_outputs();
std::unique_ptr<DisplayOutputs> make_y4m_outputs(std::string path, const char *setting);
int32_t open_window_outputs(std::unique_ptr<DisplayOutputs> *outputs, std::string *why);

// The file of a layer: the path itself for layer 0, "NAME-layerN.EXT" beside it for layer N (the
// format's own file tag in place of "layer").
std::string y4m_path_of_layer(const std::string &path, const LayerFormat &format);

}  // namespace kestrum
