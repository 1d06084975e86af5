// Y4M files: one per layer, created when the layer is enabled and complete once it is disabled.
// Every frame is written before QM_MPI_VO_SendFrame returns. A frame that cannot be written whole (a
// full disk, a file-size limit) is cut away again and ends the file: it holds whole frames only, and
// the layer counts the frames not written as dropped (failed).
#include "files.h"
#include "report.h"
#include "status.h"
#include "vo_sink.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace kestrum {
namespace {

int32_t io_failure(const std::string &what, const std::string &path, const std::string &reason, std::string *why) {
    *why = what + " \"" + path + "\": " + reason;
    return status(MOD_ID_VO, ERR_CODE_IO);
}

class Y4mSink final : public LayerSink {
public:
    Y4mSink(UniqueFd fd, std::string path, off_t size) : fd_(std::move(fd)), path_(std::move(path)), size_(size) {}

    int32_t present(const PicturePtr &picture, std::string *why) override {
        if (!fd_) {
            return io_failure("no longer writing", path_, reason_, why);
        }
        static constexpr char kFrameHeader[] = "FRAME\n";
        const std::vector<uint8_t> &bytes = picture->bytes();
        if (!write_frame(kFrameHeader, sizeof kFrameHeader - 1, bytes.data(), bytes.size())) {
            reason_ = std::strerror(errno);
            end_at_last_whole_frame();
            return io_failure("cannot write to", path_, reason_, why);
        }
        size_ += static_cast<off_t>(sizeof kFrameHeader - 1 + bytes.size());
        return kOk;
    }

private:
    bool write_frame(const char *header, size_t header_size, const uint8_t *bytes, size_t size) {
        return write_all(fd_.get(), header, header_size) && write_all(fd_.get(), bytes, size);
    }

    void end_at_last_whole_frame() {
        if (ftruncate(fd_.get(), size_) != 0) {
            report_on_stderr("display file \"%s\" keeps a part of a frame at its end: %s", path_.c_str(),
                             std::strerror(errno));
        }
        fd_ = UniqueFd();
    }

    UniqueFd fd_;  // empty once a frame could not be written
    std::string path_;
    off_t size_;  // the header and the whole frames written
    std::string reason_;
};

class Y4mOutputs final : public DisplayOutputs {
public:
    explicit Y4mOutputs(std::string path) : path_(std::move(path)) {}

    int32_t open_layer(const LayerFormat &format, std::unique_ptr<LayerSink> *sink, std::string *why) override {
        const std::string path = y4m_path_of_layer(path_, format);
        std::string reason;
        UniqueFd fd = open_data_file(AT_FDCWD, path, OpenFor::Writing, &reason);
        if (!fd) return io_failure("cannot create", path, reason, why);
        char header[96];
        const int n = std::snprintf(header, sizeof header, "YUV4MPEG2 W%d H%d F%d:%d Ip A1:1 C420jpeg\n",
                                    static_cast<int>(format.width), static_cast<int>(format.height),
                                    static_cast<int>(format.frame_rate), static_cast<int>(format.frame_rate_base));
        if (!write_all(fd.get(), header, static_cast<size_t>(n))) {
            return io_failure("cannot write to", path, std::strerror(errno), why);
        }
        *sink = std::make_unique<Y4mSink>(std::move(fd), path, n);
        return kOk;
    }

private:
    std::string path_;
};

}  // namespace

std::unique_ptr<DisplayOutputs> make_y4m_outputs(std::string path) {
    return std::make_unique<Y4mOutputs>(std::move(path));
}

std::string y4m_path_of_layer(const std::string &path, const LayerFormat &format) {
    if (format.layer == 0) return path;
    const std::filesystem::path p(path);
    const std::string name =
        p.stem().string() + "-" + format.file_tag + std::to_string(format.layer) + p.extension().string();
    return (p.parent_path() / name).string();
}

}  // namespace kestrum
