// Saving a camera channel to a file: the raw frames, one after the other, in a file under the
// platform's root directory.
//
// The directory and file name come from the program's request, so they are checked like any outside
// input: a directory that would lead out of the root (through "..", or through a symbolic link) and
// a file name that is not a plain name are refused before anything is created, and every directory
// and the file are opened without following links, so that a link put in place after the check
// cannot lead the writes out either. The file is an output of the platform (output_file.h).
#pragma once

#include "frame.h"
#include "output_file.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kestrum {

struct SaveTarget {
    int32_t code = 0;                  // 0, or the ERR_CODE_ that says why the request is refused
    std::string reason;                // and in words
    std::unique_ptr<OutputFile> file;  // the file, open for writing and locked, when code is 0
};

// Creates (or opens) the file `file_name` in `directory` under `root`, as the saved file of `channel`
// ("VI channel 0"); missing directories are created. The file is emptied by the saver that writes it
// (FrameSaver::empty_file). `directory` is taken relative to the root also when it starts with "/".
//   ERR_CODE_ILLEGAL_PARAM  the file name is empty, ".", ".." or holds a "/"
//   ERR_CODE_NOT_PERM       the root is a link or not the user's own (open_own_directory), the
//                           directory leads out of the root, or a link stands where a directory
//                           or the file is to be, or the file is not a plain file of its own
//   ERR_CODE_BUSY           the file is being saved by another run (or channel): it holds its lock
//   ERR_CODE_IO             a directory or the file cannot be created, opened or locked
SaveTarget open_save_target(const std::filesystem::path &root, std::string_view directory, std::string_view file_name,
                            const std::string &channel);

// The platform root for a save, when KESTRUM_ROOT is unset: `root`, the default, when it is usable;
// when another user made it first (or it is a link), a folder of the user's own made beside it
// (kestrum-root-XXXXXX), with one line that says so. Nothing, with `why` set, when neither can be had.
std::optional<std::filesystem::path> usable_default_root(const std::filesystem::path &root, std::string *why);

// Writes the frames it is offered to its file on a thread of its own, in the order offered. A
// writer that falls behind drops the oldest waiting frame; a failed write ends the file at its last
// whole frame, and the saving. The frames still waiting are written before it closes.
class FrameSaver {
public:
    FrameSaver(SaveTarget target, size_t depth);
    ~FrameSaver();
    FrameSaver(const FrameSaver &) = delete;
    FrameSaver &operator=(const FrameSaver &) = delete;

    // Empties the file. Called once the saver and its thread exist, so that a request refused for
    // want of memory leaves the file as it was. False, with `why`, when it cannot be emptied.
    bool empty_file(std::string *why);
    void offer(const FramePtr &frame);
    // Writes what still waits and closes the file: false when a frame could not be written.
    bool finish();

private:
    void write_loop(std::stop_token stop);

    const std::unique_ptr<OutputFile> file_;
    const size_t depth_;
    std::mutex mutex_;  // guards the members up to `writer_`
    std::condition_variable_any waiting_changed_;
    std::deque<FramePtr> waiting_;
    uint64_t dropped_ = 0;
    bool failed_ = false;
    std::jthread writer_;  // last: it stops, and writes what waits, before the rest goes
};

}  // namespace kestrum
