#pragma once
// The recordings folder's files for the pages to adopt: length, whether the
// file was closed properly and, when not, how its recording ended.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/error.hpp"
#include "capture/orphans.hpp"
#include "capture/session/last_words.hpp"

namespace capture::orphans {

struct Found {
    std::string path;
    std::string name;
    uint64_t bytes = 0;
    double modified_at = 0;
    std::optional<double> duration_sec;
    bool sealed = false;
    std::optional<last_words::Ended> ended;
};

struct Scan {
    std::vector<Found> files;
    std::vector<std::string> inventory;
    std::optional<uint64_t> retry_in_ms;
};

nlohmann::ordered_json to_json(const Scan& scan);

// now: wall-clock seconds since the Unix epoch.
std::expected<Scan, Error> scan(const std::filesystem::path& folder, const std::vector<std::string>& skip,
                                double now);

// Removes the recordings that never got their first sound (the two header
// pages and nothing else, left by a start that failed before this build
// cleaned up after one); never a file with audio, a link or anything but a
// regular ".ogg". Answers the names removed. For the start of the program,
// before any recording runs.
std::vector<std::string> sweep_unrecorded(const std::filesystem::path& folder);

// The recording files whose stop is closing them.
std::vector<std::string> closing_paths();

// Keeps its path in the closing list while it lives.
class Closing {
public:
    explicit Closing(std::string path);
    ~Closing();
    Closing(const Closing&) = delete;
    Closing& operator=(const Closing&) = delete;

private:
    std::string path_;
};

}  // namespace capture::orphans
