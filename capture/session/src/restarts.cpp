#include "capture/session/restarts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace capture::session {

std::optional<size_t> Restarts::note(std::string text) {
    if (heard.size() >= MAX_NOTES) {
        ++dropped;
        return std::nullopt;
    }
    heard.push_back(std::move(text));
    playing.emplace_back();
    return heard.size() - 1;
}

void Restarts::set_playing(size_t index, const std::vector<std::string>& names) {
    if (names.empty() || index >= playing.size()) return;
    playing[index] = fmt::format("{}", fmt::join(names, ", "));
}

void Restarts::back_alone(std::optional<size_t> index, double sec) {
    if (!index || *index >= heard.size()) return;
    heard[*index] += fmt::format(" — back {:.2f}s later, without нупи doing anything", sec);
}

void Restarts::never_came_back(std::optional<size_t> index, double sec) {
    if (!index || *index >= heard.size()) return;
    heard[*index] += fmt::format(" — still gone {:.2f}s later, when the meeting ended", sec);
}

std::string Restarts::heard_line() const {
    std::string out = fmt::format("{}", fmt::join(heard, " | "));
    if (dropped > 0) {
        if (!out.empty()) out += " | ";
        out += fmt::format("and {} more stall(s)", dropped);
    }
    return out;
}

std::string Restarts::playing_line() const {
    std::vector<std::string> items;
    for (size_t i = 0; i < playing.size(); ++i) {
        if (!playing[i].empty()) items.push_back(fmt::format("{}: {}", i + 1, playing[i]));
    }
    return fmt::format("{}", fmt::join(items, " | "));
}

}  // namespace capture::session
