#pragma once
// Watches the sound server for what the meeting-application list is made of
// (recording and playback streams, inputs), so that the main window, which
// polls that list every few seconds, asks the server again only after
// something changed. Each page round trip wakes the web process, the
// program's main loop and this connection; a quiet desktop needs none.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_time_event;

namespace capture::linux::pulse {

class SourcesWatch {
public:
    // tell(true): the list may differ from the last one read (told once
    // until the next read), or the server is watched anew. tell(false): the
    // server went away; nothing is promised until tell(true). Called on the
    // watch's own thread, or on the reader's from `offer`.
    using Tell = std::function<void(bool watching)>;

    // Connects on a thread of its own ("nupi-sources"), without ever
    // starting a server; a server that is missing or goes away is tried
    // again every `retry`. Absent when the thread cannot start.
    static std::unique_ptr<SourcesWatch> start(Tell tell, std::chrono::milliseconds retry = std::chrono::seconds(3));
    ~SourcesWatch();
    SourcesWatch(const SourcesWatch&) = delete;
    SourcesWatch& operator=(const SourcesWatch&) = delete;

    // Subscribed to a server now.
    bool live() const { return live_.load(); }
    // A list is about to be read: the next change is told.
    void reading() { told_.store(false); }
    // A reader that does not rely on the watch yet: told at once when live
    // (unless a change was already told since its read).
    void offer();
    // Disconnects and ends the thread; nothing is told after it.
    void stop();

private:
    SourcesWatch(Tell tell, std::chrono::milliseconds retry);
    void connect();       // under the loop's lock
    void drop_context();  // under the loop's lock
    void retry_later();   // under the loop's lock
    void changed();
    struct Hooks;  // the library's callbacks
    friend struct Hooks;

    Tell tell_;
    std::chrono::milliseconds retry_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_time_event* timer_ = nullptr;
    bool stopping_ = false;
    std::mutex stop_mutex_;
    std::atomic<bool> live_{false};
    std::atomic<bool> told_{false};
};

// The watch that the `list_sources` command tells of its reads; none
// installed: every read asks the server, as without a watch.
void install_sources_watch(std::shared_ptr<SourcesWatch> watch);
std::shared_ptr<SourcesWatch> installed_sources_watch();

}  // namespace capture::linux::pulse
