#include "signal_watch.h"

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <iterator>

namespace kestrum {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The program's own actions, which the watch's handler calls; each written while no handler of the
// watch is in place for its signal, and handed to the handler (on whichever thread it runs) by its
// flag. A handler of the watch still running when the watch ends still finds the action it calls.
struct sigaction g_program_actions[std::size(kStopSignals)];
std::atomic<bool> g_program_action_kept[std::size(kStopSignals)];
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");

std::atomic<int> g_came{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

void note_and_pass_on(int signo, siginfo_t *info, void *context) {
    int none = 0;
    g_came.compare_exchange_strong(none, signo);
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
        if (kStopSignals[i] != signo || !g_program_action_kept[i].load(std::memory_order_acquire)) continue;
        const struct sigaction &program = g_program_actions[i];
        if (program.sa_flags & SA_SIGINFO) {
            program.sa_sigaction(signo, info, context);
        } else {
            program.sa_handler(signo);
        }
    }
}

bool is_watch_handler(const struct sigaction &action) {
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == &note_and_pass_on;
}

}  // namespace

static_assert(std::size(kStopSignals) == 3, "one entry of in_front_ each");

SignalWatch::SignalWatch() {
    g_came.store(0);
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
        struct sigaction program {};
        if (sigaction(kStopSignals[i], nullptr, &program) != 0) continue;
        // sa_handler and sa_sigaction share their place: SIG_DFL and SIG_IGN read the same in both.
        if (program.sa_handler == SIG_DFL || program.sa_handler == SIG_IGN || (program.sa_flags & SA_RESETHAND) ||
            is_watch_handler(program)) {
            continue;
        }
        g_program_actions[i] = program;
        g_program_action_kept[i].store(true, std::memory_order_release);
        struct sigaction watch = program;  // the program's mask and flags, so that it runs as before
        watch.sa_flags |= SA_SIGINFO;
        watch.sa_sigaction = &note_and_pass_on;
        in_front_[i] = sigaction(kStopSignals[i], &watch, nullptr) == 0;
    }
}

SignalWatch::~SignalWatch() {
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
        if (!in_front_[i]) continue;
        // Only the watch's own handler is taken away: one that the program set meanwhile stays.
        struct sigaction current {};
        if (sigaction(kStopSignals[i], nullptr, &current) == 0 && is_watch_handler(current)) {
            sigaction(kStopSignals[i], &g_program_actions[i], nullptr);
        }
    }
}

int SignalWatch::came() {
    return g_came.load();
}

}  // namespace kestrum
