// Y4M files: one per layer, created when the layer is enabled and complete once it is disabled.
// Every frame is written before QM_MPI_VO_SendFrame returns.
#include "status.h"
#include "vo_sink.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace kestrum {
namespace {

// Writes each layer's pictures to a YUV4MPEG2 file of its own. Opening a layer creates the file,
// writes the stream header and hands the open file to a sink, which then appends a frame marker
// and the picture's bytes for every picture presented. The sink owns the file, so destroying the
// sink closes it.
struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Call this straight after the failing call, as the reason is taken from errno; `why` must not be
// null.
int32_t io_failure(const std::string &what, const std::string &path, std::string *why) {
    *why = what + " \"" + path + "\": " + std::strerror(errno);
    return status(MOD_ID_VO, ERR_CODE_IO);
}

class Y4mSink final : public LayerSink {
public:
    Y4mSink(File file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}

    int32_t present(const PicturePtr &picture, std::string *why) override {
        static constexpr char kFrameHeader[] = "FRAME\n";
        const std::vector<uint8_t> &bytes = picture->bytes();
        // The size leaves out the string's closing NUL, so the marker is 6 bytes. Flushing each
        // time reports a failed write on this picture instead of leaving it in the buffer.
        if (std::fwrite(kFrameHeader, 1, sizeof kFrameHeader - 1, file_.get()) != sizeof kFrameHeader - 1 ||
            std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size() || std::fflush(file_.get()) != 0) {
            return io_failure("cannot write to", path_, why);
        }
        return kOk;
    }

private:
    File file_;
    std::string path_;
};

class Y4mOutputs final : public DisplayOutputs {
public:
    explicit Y4mOutputs(std::string path) : path_(std::move(path)) {}

    int32_t open_layer(const LayerFormat &format, std::unique_ptr<LayerSink> *sink, std::string *why) override {
        const std::string path = y4m_path_of_layer(path_, format.layer);
        // "w" empties an existing file; "e" is glibc's close-on-exec flag, so programs started
        // later don't inherit the descriptor.
        File file(std::fopen(path.c_str(), "wbe"));
        if (!file) return io_failure("cannot create", path, why);
        // On failure `*sink` is left untouched and `file` closes itself on return.
        if (std::fprintf(file.get(), "YUV4MPEG2 W%d H%d F%d:1 Ip A1:1 C420jpeg\n", static_cast<int>(format.width),
                         static_cast<int>(format.height), static_cast<int>(format.frame_rate)) < 0 ||
            std::fflush(file.get()) != 0) {
            return io_failure("cannot write to", path, why);
        }
        *sink = std::make_unique<Y4mSink>(std::move(file), path);
        return kOk;
    }

private:
    std::string path_;
};

}  // namespace

std::unique_ptr<DisplayOutputs> make_y4m_outputs(std::string path) {
    return std::make_unique<Y4mOutputs>(std::move(path));
}

// Layer 0 keeps the path as given; for layer 2, out/cam.y4m becomes out/cam-layer2.y4m.
std::string y4m_path_of_layer(const std::string &path, int32_t layer) {
    if (layer == 0) return path;
    const std::filesystem::path p(path);
    const std::string name = p.stem().string() + "-layer" + std::to_string(layer) + p.extension().string();
    return (p.parent_path() / name).string();
}

}  // namespace kestrum
