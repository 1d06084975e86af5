// Windows through SDL2, one per enabled layer, titled with the program, the layer and its size.
//
// SDL is not thread-safe, so one thread of the display's own makes every SDL call: it connects to
// the window system, opens and closes the windows, shows the newest picture of each window at every
// refresh and answers the window system's events. Senders only leave pictures for it. A window the
// user closes stays closed: the pictures sent to it afterwards go nowhere and are counted. The
// display and the detector's view share the thread while both show windows.
#include "log.h"
#include "lost_frames.h"
#include "out_of_memory.h"
#include "status.h"
#include "timeline.h"
#include "vo_sink.h"

#include <SDL2/SDL.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace kestrum {
namespace {

constexpr auto kAnswerWithin = std::chrono::seconds(10);
constexpr auto kRefresh = std::chrono::milliseconds(5);

// Held by a window thread from before SDL_Init to after SDL_Quit: a thread that starts while the
// last one is still closing SDL waits for it.
std::mutex g_sdl_in_use;

// Without a display SDL falls back to drivers that show nothing; windows there would be a pretence,
// unless SDL_VIDEODRIVER asks for them by name.
std::string check_visible_driver() {
    const std::string driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
    const char *asked = std::getenv("SDL_VIDEODRIVER");
    if ((driver == "offscreen" || driver == "dummy") && !(asked && driver == asked)) {
        return "no display to show windows on (SDL found only its \"" + driver + "\" driver)";
    }
    return "";
}

int32_t window_failure(std::string reason, std::string *why) {
    *why = std::move(reason);
    return status(MOD_ID_VO, ERR_CODE_IO);
}

class WindowThread {
public:
    // The thread, connected to the window system; null and the reason when it cannot connect.
    static std::shared_ptr<WindowThread> start(std::string *why);
    ~WindowThread();
    WindowThread(const WindowThread &) = delete;
    WindowThread &operator=(const WindowThread &) = delete;

    // The new window's number, or 0 and the reason.
    int open(const std::string &title, const LayerFormat &format, std::string *why);
    // What a closed window took and never showed: pictures dropped, and one still waiting (0 or 1).
    struct Unshown {
        uint64_t dropped = 0;
        uint64_t waiting = 0;
    };
    Unshown close(int window);
    // Leaves the picture for the next refresh; one still waiting there is dropped.
    void show(int window, PicturePtr picture);
    uint64_t dropped(int window) const;

private:
    WindowThread() = default;

    // What a sender and the thread share about one window.
    struct Slot {
        PicturePtr pending;
        uint64_t dropped = 0;
        bool closed_by_user = false;
    };
    struct Request {
        bool open = true;  // else close
        int window = 0;
        std::string title;
        LayerFormat format;
        std::promise<std::string> answer;  // empty on success, else the reason
    };
    // The SDL side of a window: made, used and destroyed on the thread only.
    struct Native {
        SDL_Window *window = nullptr;
        SDL_Renderer *renderer = nullptr;
        SDL_Texture *texture = nullptr;
        PicturePtr shown;
        std::string title;
    };

    std::string ask(Request request);
    void run(std::stop_token stop, std::promise<std::string> connected);
    void serve_requests(std::map<int, Native> &natives);
    std::string open_native(const Request &request, Native &native);
    void present_pending(std::map<int, Native> &natives);
    void handle(const SDL_Event &event, std::map<int, Native> &natives);
    static void present(Native &native, const PicturePtr &picture);
    static void destroy(Native &native);

    mutable std::mutex mutex_;  // guards the members below up to `thread_`
    std::map<int, Slot> slots_;
    std::deque<Request> requests_;
    int next_window_ = 1;
    std::jthread thread_;
};

std::shared_ptr<WindowThread> WindowThread::start(std::string *why) {
    std::shared_ptr<WindowThread> self(new WindowThread());
    std::promise<std::string> connected;
    std::future<std::string> answer = connected.get_future();
    self->thread_ = start_thread(
        {"VO display", -1, "window thread"},
        [raw = self.get(), p = std::move(connected)](std::stop_token stop) mutable { raw->run(stop, std::move(p)); });
    if (answer.wait_for(kAnswerWithin) != std::future_status::ready) {
        *why = "the window system did not answer within 10 s";
        return nullptr;
    }
    if (std::string failure = answer.get(); !failure.empty()) {
        *why = "cannot open a window: " + failure;
        return nullptr;
    }
    return self;
}

WindowThread::~WindowThread() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

std::string WindowThread::ask(Request request) {
    std::future<std::string> answer = request.answer.get_future();
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }
    if (answer.wait_for(kAnswerWithin) != std::future_status::ready) return "the window thread did not answer";
    return answer.get();
}

int WindowThread::open(const std::string &title, const LayerFormat &format, std::string *why) {
    int window = 0;
    {
        std::lock_guard lock(mutex_);
        window = next_window_++;
        slots_[window] = Slot{};
    }
    Request request;
    request.window = window;
    request.title = title;
    request.format = format;
    *why = ask(std::move(request));
    if (why->empty()) return window;
    close(window);
    return 0;
}

WindowThread::Unshown WindowThread::close(int window) {
    Request request;
    request.open = false;
    request.window = window;
    ask(std::move(request));
    // The thread is done with the window: nothing moves its slot's counts any more.
    std::lock_guard lock(mutex_);
    const auto it = slots_.find(window);
    if (it == slots_.end()) return {};
    const Unshown unshown{it->second.dropped, it->second.pending ? 1u : 0u};
    slots_.erase(it);
    return unshown;
}

void WindowThread::show(int window, PicturePtr picture) {
    std::lock_guard lock(mutex_);
    const auto it = slots_.find(window);
    if (it == slots_.end()) return;
    Slot &slot = it->second;
    if (slot.closed_by_user || slot.pending) {
        ++slot.dropped;
        // Replaced before the window showed it, or shown nowhere.
        if (Timeline *timeline = kestrum::timeline()) timeline->drop("VO display", "queue full", -1);
    }
    if (!slot.closed_by_user) slot.pending = std::move(picture);
}

uint64_t WindowThread::dropped(int window) const {
    std::lock_guard lock(mutex_);
    const auto it = slots_.find(window);
    return it == slots_.end() ? 0 : it->second.dropped;
}

void WindowThread::run(std::stop_token stop, std::promise<std::string> connected) {
    std::lock_guard sdl(g_sdl_in_use);
    // The program's own SIGINT handler stays in charge.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        connected.set_value(SDL_GetError());
        return;
    }
    if (std::string failure = check_visible_driver(); !failure.empty()) {
        SDL_Quit();
        connected.set_value(failure);
        return;
    }
    // The camera's frames are BT.601 whatever their size.
    SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_BT601);
    connected.set_value("");

    std::map<int, Native> natives;
    LostFrames failures;  // rounds of the window thread that memory ran out in
    while (!stop.stop_requested()) {
        try {
            serve_requests(natives);
            present_pending(natives);
            // Polled, never waited for: while a window is open, SDL's wait wakes itself with a message
            // to that window over a second connection to the window system. When it wakes for the
            // window's close, which destroys the window at once, the window system may take that
            // message after the window is gone; its refusal, read only when SDL_Quit closes that
            // connection, ended the process through Xlib's default error handler (exit status 1).
            SDL_Event event;
            while (SDL_PollEvent(&event)) handle(event, natives);
            std::this_thread::sleep_for(kRefresh);
        } catch (const std::exception &e) {
            failures.lose("VO", "the windows miss a refresh: %s", e.what());
        }
    }
    for (auto &[number, native] : natives) destroy(native);
    {
        std::lock_guard lock(mutex_);
        for (Request &r : requests_) r.answer.set_value("the window system is closed");
        requests_.clear();
    }
    SDL_Quit();
}

void WindowThread::serve_requests(std::map<int, Native> &natives) {
    std::deque<Request> requests;
    {
        std::lock_guard lock(mutex_);
        requests.swap(requests_);
    }
    for (Request &r : requests) {
        if (!r.open) {
            if (auto it = natives.find(r.window); it != natives.end()) {
                destroy(it->second);
                natives.erase(it);
            }
            r.answer.set_value("");
            continue;
        }
        Native native;
        std::string failure = open_native(r, native);
        if (failure.empty()) {
            natives[r.window] = std::move(native);
        } else {
            destroy(native);
        }
        r.answer.set_value(std::move(failure));
    }
}

std::string WindowThread::open_native(const Request &request, Native &native) {
    native.title = request.title;
    const LayerFormat &f = request.format;
    native.window = SDL_CreateWindow(request.title.c_str(), f.x, f.y, f.width, f.height, SDL_WINDOW_RESIZABLE);
    if (!native.window) return std::string("SDL_CreateWindow: ") + SDL_GetError();
    native.renderer = SDL_CreateRenderer(native.window, -1, 0);
    if (!native.renderer) return std::string("SDL_CreateRenderer: ") + SDL_GetError();
    // A resized window keeps the picture's proportions.
    SDL_RenderSetLogicalSize(native.renderer, f.width, f.height);
    native.texture =
        SDL_CreateTexture(native.renderer, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING, f.width, f.height);
    if (!native.texture) return std::string("SDL_CreateTexture: ") + SDL_GetError();
    SDL_SetRenderDrawColor(native.renderer, 0, 0, 0, 255);
    SDL_RenderClear(native.renderer);
    SDL_RenderPresent(native.renderer);
    return "";
}

void WindowThread::present_pending(std::map<int, Native> &natives) {
    for (auto &[number, native] : natives) {
        PicturePtr picture;
        {
            std::lock_guard lock(mutex_);
            const auto it = slots_.find(number);
            if (it != slots_.end()) picture = std::move(it->second.pending);
        }
        if (picture) present(native, picture);
    }
}

void WindowThread::present(Native &native, const PicturePtr &picture) {
    SDL_UpdateYUVTexture(native.texture, nullptr, picture->plane(0), picture->stride(0), picture->plane(1),
                         picture->stride(1), picture->plane(2), picture->stride(2));
    SDL_RenderClear(native.renderer);
    SDL_RenderCopy(native.renderer, native.texture, nullptr, nullptr);
    SDL_RenderPresent(native.renderer);
    native.shown = picture;
}

void WindowThread::handle(const SDL_Event &event, std::map<int, Native> &natives) {
    if (event.type != SDL_WINDOWEVENT) return;
    for (auto it = natives.begin(); it != natives.end(); ++it) {
        Native &native = it->second;
        if (SDL_GetWindowID(native.window) != event.window.windowID) continue;
        if (event.window.event == SDL_WINDOWEVENT_CLOSE) {
            platform_log(5, "VO", "window \"%s\" closed: its frames go nowhere from now on", native.title.c_str());
            {
                std::lock_guard lock(mutex_);
                if (auto slot = slots_.find(it->first); slot != slots_.end()) {
                    slot->second.closed_by_user = true;
                    if (slot->second.pending) {
                        slot->second.pending.reset();
                        ++slot->second.dropped;
                    }
                }
            }
            destroy(native);
            natives.erase(it);
        } else if (event.window.event == SDL_WINDOWEVENT_EXPOSED && native.shown) {
            present(native, native.shown);
        }
        return;
    }
}

void WindowThread::destroy(Native &native) {
    if (native.texture) SDL_DestroyTexture(native.texture);
    if (native.renderer) SDL_DestroyRenderer(native.renderer);
    if (native.window) SDL_DestroyWindow(native.window);
    native = Native{};
}

class WindowSink final : public LayerSink {
public:
    WindowSink(std::shared_ptr<WindowThread> thread, int window) : thread_(std::move(thread)), window_(window) {}
    ~WindowSink() override { finish(); }

    int32_t present(const PicturePtr &picture) override {
        thread_->show(window_, picture);
        return kOk;
    }
    uint64_t dropped() const override { return finished_ ? dropped_ : thread_->dropped(window_); }
    uint64_t finish() override {
        if (finished_) return 0;
        finished_ = true;
        const WindowThread::Unshown unshown = thread_->close(window_);
        dropped_ = unshown.dropped;
        return unshown.waiting;
    }

private:
    std::shared_ptr<WindowThread> thread_;
    int window_;
    bool finished_ = false;
    uint64_t dropped_ = 0;  // once finished
};

class WindowOutputs final : public DisplayOutputs {
public:
    explicit WindowOutputs(std::shared_ptr<WindowThread> thread) : thread_(std::move(thread)) {}

    int32_t open_layer(const LayerFormat &format, std::unique_ptr<LayerSink> *sink, std::string *why) override {
        char title[256];
        std::snprintf(title, sizeof title, "%s: %s %d, %dx%d", program_invocation_short_name, format.owner,
                      static_cast<int>(format.layer), static_cast<int>(format.width), static_cast<int>(format.height));
        std::string failure;
        const int window = thread_->open(title, format, &failure);
        if (window == 0) return window_failure("cannot open a window: " + failure, why);
        *sink = std::make_unique<WindowSink>(thread_, window);
        return kOk;
    }

private:
    std::shared_ptr<WindowThread> thread_;
};

// The window thread of the process: the one running, or a new one.
std::shared_ptr<WindowThread> window_thread(std::string *why) {
    static std::mutex mutex;
    static std::weak_ptr<WindowThread> running;
    std::lock_guard lock(mutex);
    std::shared_ptr<WindowThread> thread = running.lock();
    if (!thread) {
        thread = WindowThread::start(why);
        running = thread;
    }
    return thread;
}

}  // namespace

int32_t open_window_outputs(std::unique_ptr<DisplayOutputs> *outputs, std::string *why) {
    std::string failure;
    std::shared_ptr<WindowThread> thread = window_thread(&failure);
    if (!thread) return window_failure(failure, why);
    *outputs = std::make_unique<WindowOutputs>(std::move(thread));
    return kOk;
}

}  // namespace kestrum
