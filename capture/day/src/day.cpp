/*
 * Keeps the day's capped fault list, derives its paths from the bound folder, and holds the one
 * Days of the process.
 */
#include "capture/day/day.hpp"

#include <sys/stat.h>

namespace capture::day {

// Past the cap new texts are dropped, so the earliest faults survive.
void Day::fault(std::string text) {
    if (facts.faults.size() < FAULT_CAP) facts.faults.push_back(std::move(text));
}

std::filesystem::path Day::pieces_dir() const { return folder ? *folder / "pieces" : std::filesystem::path(); }
std::filesystem::path Day::meetings_dir() const { return folder ? *folder / "meetings" : std::filesystem::path(); }
std::filesystem::path Day::piece(uint32_t index) const {
    return folder ? pieces_dir() / (std::to_string(index) + ".ogg") : std::filesystem::path();
}

Days& days() {
    static Days d;
    return d;
}

// Falls back to the current time when stat fails or the time lies before 1970.
double mtime(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0)
        return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    return pieces::now_sec();
}

}  // namespace capture::day
