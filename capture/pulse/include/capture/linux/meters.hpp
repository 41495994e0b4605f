#pragma once
// Level meters for the device picker: one small record stream per asked
// microphone, reporting the loudest sample since the previous question.
// Independent of any recording: own sound-server connections, no lock of
// the recording is ever taken.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/error.hpp"

namespace capture::linux_way {
// Why an input may never be metered; none when it may.
std::optional<std::string> meter_refusal(bool known, std::string_view uid, const std::optional<std::string>& bus);
}  // namespace capture::linux_way

namespace capture::linux::meters {

// The reason a uid is not metered, from the sound server's current inputs.
std::optional<std::string> meterable(const std::string& uid);

// One meter thread; dropping the handle stops it.
class Meter {
public:
    struct Cells {
        std::atomic<bool> stop{false};
        std::atomic<uint32_t> level{0};  // bits of a non-negative float
        std::atomic<bool> ended{false};
    };
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };

    static std::expected<Meter, Error> open(const std::string& uid);
    Meter(Meter&&) noexcept = default;
    Meter& operator=(Meter&&) noexcept;
    Meter(const Meter&) = delete;
    Meter& operator=(const Meter&) = delete;
    ~Meter();

    // The peak since the last take, clipped to 1; empties the cell.
    float take();
    // The thread ended without being asked.
    bool ended_on_its_own() const;

private:
    Meter(std::shared_ptr<Cells> cells, std::shared_ptr<Done> done) : cells_(std::move(cells)), done_(std::move(done)) {}
    void close();
    std::shared_ptr<Cells> cells_;
    std::shared_ptr<Done> done_;
};

// The largest absolute sample of a block of floats, NaNs ignored.
float peak(const float* samples, size_t count);

}  // namespace capture::linux::meters

namespace capture::levels {

struct Levels {
    std::map<std::string, float> levels;
    std::map<std::string, std::string> refused;
    uint32_t shut = 0;
};
nlohmann::ordered_json to_json(const Levels& l);

// The text kept for a refused uid: the uid itself never appears in it.
std::string without_uid(std::string text, const std::string& uid);

class Meters : public std::enable_shared_from_this<Meters> {
public:
    Levels ask(const std::vector<std::string>& uids);
    // How many meters are open now.
    size_t open_count();

private:
    void reap();
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> asked_at_;
    std::map<std::string, linux::meters::Meter> meters_;
    std::map<std::string, std::string> refused_;
    std::set<std::string> shut_;
    bool reaping_ = false;
};

// The plug-in's meters, for the mic_levels command.
std::shared_ptr<Meters> shared();

}  // namespace capture::levels
