/*
 * Does the child's work on one piece and defines both directions of its answer line. child()
 * fetches the arguments, child_with() checks the flag, scan_file() decodes the piece and lets
 * run() score the two channels, and to_line() writes what from_line() can read back. Failures
 * travel as text in "why" beside whatever else was worked out.
 */
#include "capture/day/child.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include <fmt/format.h>

#include "base/records.hpp"
#include "capture/day/model.hpp"

namespace capture::day_scan {
namespace {

using Json = nlohmann::ordered_json;
constexpr double RATE = 48000.0;

// The process arguments from the kernel, so the check needs nothing from main.
std::vector<std::string> process_args() {
    // If this cannot be opened the list stays empty, child_with() then answers false and the
    // program starts normally.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string cur;
    for (char c : all) {
        if (c == '\0') {
            args.push_back(std::move(cur));
            // A moved-from string has no specified value, so it is emptied before reuse.
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) args.push_back(std::move(cur));
    return args;
}

// One channel's scores, or none after its text went into "why".
std::optional<std::vector<int>> score_channel(Scanned& answer, std::span<const float> samples) {
    auto plan = day_yamnet::model();
    if (!plan) {
        answer.why = plan.error();
        return std::nullopt;
    }
    const auto low = day_yamnet::to_16k(samples);
    std::vector<float> window(day_yamnet::WINDOW);
    std::vector<int> scores;
    for (size_t start : day_yamnet::window_starts(low.size())) {
        // The buffer is reused and always passed whole: with 10,000 samples and a start of 0,
        // 10,000 are copied and the other 5,600 stay zero.
        std::fill(window.begin(), window.end(), 0.0f);
        const size_t end = std::min(start + day_yamnet::WINDOW, low.size());
        if (start < end) std::copy(low.begin() + static_cast<long>(start), low.begin() + static_cast<long>(end), window.begin());
        auto s = (*plan)->score(window);
        if (!s) {
            answer.why = s.error();
            // One failed window discards the channel's earlier scores too.
            return std::nullopt;
        }
        scores.push_back(*s);
    }
    return scores;
}

Json list(const std::optional<std::vector<int>>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::string to_line(const Scanned& s) {
    Json j = {{"durationSec", s.durationSec ? Json(*s.durationSec) : Json(nullptr)},
              {"left", list(s.left)},
              {"right", list(s.right)},
              {"why", s.why ? Json(*s.why) : Json(nullptr)}};
    // Without the replace handler, invalid UTF-8 in "why" would make dump throw; line breaks
    // inside it are escaped, so the answer stays on one line.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Scanned> from_line(std::string_view line) {
    auto parsed = base::records::parse(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& j = *parsed;
    Scanned s;
    auto at = [&](const char* key) -> const Json* {
        auto it = j.find(key);
        return it == j.end() || it->is_null() ? nullptr : &*it;
    };
    if (const Json* d = at("durationSec")) {
        if (!d->is_number()) return std::nullopt;
        s.durationSec = d->get<double>();
    }
    for (auto [key, slot] : {std::pair{"left", &s.left}, std::pair{"right", &s.right}}) {
        const Json* v = at(key);
        if (!v) continue;
        if (!v->is_array()) return std::nullopt;
        std::vector<int> scores;
        for (const Json& x : *v) {
            // One score that is fractional or outside 0 to 100 rejects the whole answer, so 50.0
            // fails as well.
            if (!x.is_number_integer() || x.get<int64_t>() < 0 || x.get<int64_t>() > 100) return std::nullopt;
            scores.push_back(x.get<int>());
        }
        *slot = std::move(scores);
    }
    if (const Json* w = at("why")) {
        if (!w->is_string()) return std::nullopt;
        s.why = w->get<std::string>();
    }
    return s;
}

void run(Scanned& answer, std::span<const float> left, std::span<const float> right) {
    answer.left = score_channel(answer, left);
    // Runs even when the left channel failed; if both fail, "why" keeps the right one's text.
    answer.right = score_channel(answer, right);
}

Scanned scan_file(const std::filesystem::path& path) {
    Decoded d = decode_file(path);
    if (d.failed) return std::move(*d.failed);
    Scanned answer;
    const auto folder = scratch(::getpid());
    run(answer, d.left, d.right);
    std::error_code ec;
    // symlink_status looks at the name itself, so a link to a folder does not count as one and is
    // left alone.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec)))
        std::filesystem::remove(folder, ec);  // only when empty
    // Counted in decoded frames, also when scoring failed: 2,880,000 frames give 60 s.
    answer.durationSec = static_cast<double>(d.left.size()) / RATE;
    return answer;
}

bool child_with(std::span<const std::string> args, std::ostream& out) {
    if (args.size() < 2 || args[1] != FLAG) return false;
    if (args.size() < 3) return true;
    out << to_line(scan_file(args[2])) << "\n";
    out.flush();
    return true;
}

bool child() {
    const auto args = process_args();
    return child_with(args, std::cout);
}

std::filesystem::path scratch(pid_t pid) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::filesystem::path base = tmp && *tmp ? tmp : "/tmp";
    return base / fmt::format("nupi-scan-{}", pid);
}

}  // namespace capture::day_scan
