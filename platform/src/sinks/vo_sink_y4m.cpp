// Y4M files: one per layer, created when the layer is enabled and complete once it is disabled; each
// is an output of the platform (output_file.h). Every frame is written before QM_MPI_VO_SendFrame
// returns, as one record. A frame that cannot be written whole (a full disk, a file-size limit) ends
// the file at its last whole frame, and the layer counts the frames not written as dropped (failed).
#include "output_file.h"
#include "shown.h"
#include "status.h"
#include "vo_sink.h"

#include <cstdio>
#include <filesystem>

namespace kestrum {
namespace {

class Y4mSink final : public LayerSink {
public:
    explicit Y4mSink(std::unique_ptr<OutputFile> file) : file_(std::move(file)) {}

    int32_t present(const PicturePtr &picture) override {
        static constexpr std::string_view kFrameHeader = "FRAME\n";
        const std::vector<uint8_t> &bytes = picture->bytes();
        const std::string_view frame(reinterpret_cast<const char *>(bytes.data()), bytes.size());
        return file_->write({kFrameHeader, frame}) ? kOk : status(MOD_ID_VO, ERR_CODE_IO);
    }

private:
    const std::unique_ptr<OutputFile> file_;
};

class Y4mOutputs final : public DisplayOutputs {
public:
    Y4mOutputs(std::string path, const char *setting) : path_(std::move(path)), setting_(setting) {}

    int32_t open_layer(const LayerFormat &format, std::unique_ptr<LayerSink> *sink, std::string *why) override {
        const std::string path = y4m_path_of_layer(path_, format);
        OutputRefusal refusal;
        std::unique_ptr<OutputFile> file = OutputFile::open(setting_, path, OutputStart::Empty, "frame", &refusal);
        if (!file) {
            *why = "cannot create \"" + shown(path, Shape::Address) + "\": " + refusal.reason;
            return status(MOD_ID_VO, ERR_CODE_IO);
        }
        char header[96];
        const int n = std::snprintf(header, sizeof header, "YUV4MPEG2 W%d H%d F%d:%d Ip A1:1 C420jpeg\n",
                                    static_cast<int>(format.width), static_cast<int>(format.height),
                                    static_cast<int>(format.frame_rate), static_cast<int>(format.frame_rate_base));
        if (!file->write(std::string_view(header, static_cast<size_t>(n)))) {
            *why = "cannot write the header of \"" + file->shown_path() + "\"";
            return status(MOD_ID_VO, ERR_CODE_IO);
        }
        *sink = std::make_unique<Y4mSink>(std::move(file));
        return kOk;
    }

private:
    const std::string path_;
    const std::string setting_;
};

}  // namespace

std::unique_ptr<DisplayOutputs> make_y4m_outputs(std::string path, const char *setting) {
    return std::make_unique<Y4mOutputs>(std::move(path), setting);
}

std::string y4m_path_of_layer(const std::string &path, const LayerFormat &format) {
    if (format.layer == 0) return path;
    const std::filesystem::path p(path);
    const std::string name =
        p.stem().string() + "-" + format.file_tag + std::to_string(format.layer) + p.extension().string();
    return (p.parent_path() / name).string();
}

}  // namespace kestrum
