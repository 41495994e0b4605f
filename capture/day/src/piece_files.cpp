/*
 * Lists a folder's piece files by the number in their names, in rising order. Files whose names do
 * not parse are left out, and a folder that cannot be opened gives an empty list.
 */
#include "capture/day/piece_files.hpp"

#include <algorithm>
#include <system_error>

namespace capture::day {

std::optional<uint32_t> piece_index(std::string_view name) {
    constexpr std::string_view EXT = ".ogg";
    if (!name.ends_with(EXT)) return std::nullopt;
    std::string_view stem = name.substr(0, name.size() - EXT.size());
    if (stem.starts_with('+')) stem.remove_prefix(1);
    if (stem.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : stem) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so value cannot wrap however long the name is; 4294967295
        // passes and 4294967296 does not.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

std::vector<std::pair<uint32_t, std::filesystem::path>> piece_files(const std::filesystem::path& folder) {
    std::vector<std::pair<uint32_t, std::filesystem::path>> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        auto index = piece_index(it->path().filename().native());
        if (index) out.emplace_back(*index, it->path());
    }
    // Names such as 7.ogg and 007.ogg share an index; both stay, in the order the folder gave
    // them.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

}  // namespace capture::day
