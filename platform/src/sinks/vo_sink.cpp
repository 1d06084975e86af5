/*
 * Picks the factory of layer sinks for a display kind; the fallback factory's sinks accept each
 * picture and discard it.
 */
#include "vo_sink.h"

#include "status.h"

namespace kestrum {
namespace {

// Shows nothing; the layer still counts the frames it was sent.
class NowhereSink final : public LayerSink {
public:
    // dropped() and finish() keep the base's 0, so pictures discarded here do not count as lost.
    int32_t present(const PicturePtr &) override { return kOk; }
};

class NowhereOutputs final : public DisplayOutputs {
public:
    int32_t open_layer(const LayerFormat &, std::unique_ptr<LayerSink> *sink, std::string *) override {
        *sink = std::make_unique<NowhereSink>();
        return kOk;
    }
};

}  // namespace

std::unique_ptr<DisplayOutputs> make_counting_outputs() {
    return std::make_unique<NowhereOutputs>();
}

int32_t open_display_outputs(DisplaySink kind, const std::string &y4m_path, const char *setting,
                             std::unique_ptr<DisplayOutputs> *outputs, std::string *why) {
    switch (kind) {
        case DisplaySink::Window:
            // The one kind that can return a failure here; the others leave `why` untouched.
            return open_window_outputs(outputs, why);
        case DisplaySink::Y4m:
            *outputs = make_y4m_outputs(y4m_path, setting);
            return kOk;
        // Leaves the switch for the counting outputs below, as a value matching no case would.
        case DisplaySink::None:
            break;
    }
    *outputs = make_counting_outputs();
    return kOk;
}

}  // namespace kestrum
