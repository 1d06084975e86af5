// Every file the stand-in writes (the call trace, the timeline, the graph files, the Y4M display and
// the detector's view, saved camera channels) is opened, locked, written and closed here, by one
// policy, so that every output, present and future, keeps it:
//   - In a sticky folder that others may write in (/tmp), no link and no file of another user is
//     written through, as the kernel's fs.protected_symlinks and fs.protected_regular do where they
//     are on: what was opened is checked (fstat), never the path before it. Elsewhere a path is
//     opened as usual (a link of the user's own is followed).
//   - An output is a regular file (new, or the user's own), /dev/null, a terminal, or a FIFO or pipe
//     that someone reads; a folder is the user's own and closed to others (open_own_directory).
//   - One writer per file: an output is locked while it is open (a second run is refused), and two
//     outputs of one run never name one file.
//   - Each write is one whole record (a line, an event, a frame): a record that cannot be written whole
//     (a full disk, a file-size limit) is cut away again from a regular file, and ends the output.
//   - A stalled output (a terminal paused with Ctrl-S, a FIFO nobody reads any more) holds the run
//     only until the run is asked to end: once it has taken nothing for two seconds after that, it is
//     given up.
//   - An output that failed or was given up is told once on standard error, naming it and what was
//     lost, and fails the platform's shut-down (QM_MPI_SYS_Exit), so that the run's exit status says
//     so.
#pragma once

#include "files.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

// How an output begins, once it is the run's.
enum class OutputStart {
    Append,  // added to (the call trace)
    Empty,   // emptied (the timeline, a Y4M file)
    Kept,    // left as it is until empty() is called (a saved file, emptied once its writer exists)
};

// Why an output was not opened.
struct OutputRefusal {
    enum Kind {
        NotAllowed,  // the policy refuses it: a link or a file of another user, a device, a FIFO nobody reads
        Busy,        // another run, or another output of this run, writes it
        Failed,      // the system failed the open (no such folder, no permission, no descriptor)
    };
    Kind kind = Failed;
    std::string reason;  // "it is ...", without the path
};

class OutputFile {
public:
    // Opens `path` as the output `label` names ("KESTRUM_TRACE": every line about it names it so),
    // whose records are `record`s ("line", "event", "frame"). Null, with `refusal` set, when the
    // policy refuses it or the open fails.
    static std::unique_ptr<OutputFile> open(std::string label, const std::string &path, OutputStart start,
                                            const char *record, OutputRefusal *refusal);
    // The same for `name` in the open folder `dir`, which is the user's own and closed to others
    // (open_own_directory): nothing is followed there, and only a regular file of the user's own with
    // no other name is taken. `path` is where it is, for messages.
    static std::unique_ptr<OutputFile> open_in_own_folder(std::string label, int dir, const std::string &name,
                                                          const std::filesystem::path &path, OutputStart start,
                                                          const char *record, OutputRefusal *refusal);

    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Writes one record, its parts one after the other, whole: true. False once the output has ended
    // (a write failed, or it stalled after the run was asked to end), told once; the record is then
    // not in the file. Safe from any thread.
    bool write(std::initializer_list<std::string_view> parts) noexcept;
    bool write(std::string_view record) noexcept { return write({record}); }

    // Empties an output opened as OutputStart::Kept before its first record: 0, or the errno of the
    // step that failed.
    int empty() noexcept;

    bool ended() const noexcept;
    // The path as every line shows it (shown.h).
    const std::string &shown_path() const { return shown_path_; }

private:
    struct Opened;
    static std::optional<OutputRefusal> open_at(int dir, const std::string &name, const char *folder_path,
                                                const std::string &label, const std::string &path, OutputStart start,
                                                bool own_folder, Opened *out);
    OutputFile(std::string label, std::string shown_path, const char *record, Opened opened);
    bool wait_until_writable(int64_t *stalled_since_ns) const noexcept;
    void end(int error, size_t written) noexcept;
    void give_up(size_t written) noexcept;

    const std::string label_;
    const std::string shown_path_;
    const char *const record_;
    std::atomic<bool> ended_{false};
    std::mutex mutex_;  // guards the members below: one record at a time
    UniqueFd fd_;       // empty once ended
    const bool regular_;
    off_t size_;                   // of a regular file: its whole records
    const uint64_t registration_;  // in the run's list of outputs; 0: none (/dev/null)
};

// Opens the folder `path` when it is one that only its user controls: not a symbolic link, owned by
// the user the platform runs as, writable by no other user (so that no one else can have made it
// first, or redirect or replace what is written in it). With `create`, a missing one is made, mode
// 0700 (its missing parents as usual). Returns the descriptor; or an empty one with `why` set to the
// reason (without the path) and errno set: ENOENT when it does not exist, ELOOP for a link, EPERM
// when it is not the user's own.
UniqueFd open_own_directory(const std::filesystem::path &path, bool create, std::string *why);
// The same for the folder `name` inside the open folder `parent` (a folder of each run inside
// KESTRUM_GRAPH's, say); a missing one is made with `create`, mode 0700.
UniqueFd open_own_subdirectory(int parent, const std::string &name, bool create, std::string *why);
// A new folder in the open folder `parent`, mode 0700, named `base` or, where that name is taken,
// `base-2`, `base-3`, ...: a folder no other run writes in. Its name goes to `name`; an empty
// descriptor, with `why` set, when none can be made.
UniqueFd make_new_own_subdirectory(int parent, const std::string &base, std::string *name, std::string *why);

// A new folder beside `taken` (its name and "-XXXXXX"), the user's own, mode 0700, that no one else
// can have made first; nothing, with `why` set, when it cannot be made.
std::optional<std::filesystem::path> make_own_directory_beside(const std::filesystem::path &taken, std::string *why);

// Writes `text` as the file `name` in the open folder `dir` (the user's own and closed to others),
// whole or not at all: written under a name of its own first, never through a link, then renamed into
// place, so that a reader never sees half of it; a file of that name is replaced. 0, or the errno of
// the step that failed, which also fails the platform's shut-down.
int write_whole_file(int dir, const std::string &name, std::string_view text) noexcept;

// Why `path` could not be an output now, by what exists of it, for a setting whose file is opened only
// at its first use (a Y4M display): the policy's refusals, checked without creating, emptying or
// keeping anything open. Nothing when it could, or when it does not exist yet. A FIFO or a device is
// judged when it is opened (opening one now could end its reader's input).
std::optional<std::string> output_refusal(const std::string &path);

// The run's end, which a stalled output does not hold up. A run begins at QM_MPI_SYS_Init and is asked
// to end by a stop signal (SIGINT, SIGTERM, SIGHUP: the platform's SignalWatch) or by QM_MPI_SYS_Exit.
void note_run_beginning() noexcept;
void note_run_ending() noexcept;
bool run_ending() noexcept;

// How many outputs failed or were given up since the process began: a run whose count grew fails its
// shut-down.
uint64_t failed_outputs() noexcept;
// Counts an output that lost what it should have held for another reason than a write (no memory to
// make a record), after its own line said so.
void count_failed_output() noexcept;

}  // namespace kestrum
