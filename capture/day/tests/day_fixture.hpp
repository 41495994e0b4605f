#pragma once
// Day folders made for the tests: pieces from our own piece writer, files
// read back whole, and a day bound to a fresh "allday" folder.

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <test_support/temp_dir.hpp>

#include "capture/day/day.hpp"
#include "capture/pieces.hpp"

namespace day_fixture {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spill(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A piece of `seconds` of 20 ms packets written by the piece writer; an
// unsealed one ends without its end-of-stream page, as after a kill.
inline fs::path write_piece(const fs::path& folder, uint32_t index, double seconds, bool seal = true) {
    fs::create_directories(folder);
    auto w = capture::pieces::open_new(folder, index);
    if (!w) throw std::runtime_error(w.error().text());
    const std::vector<uint8_t> packet(40, 0x5A);
    const uint64_t packets = static_cast<uint64_t>(seconds * 50.0 + 0.5);
    for (uint64_t i = 1; i <= packets; ++i) (void)w->packet(packet, i * 960);
    if (seal) (void)w->finish(packets * 960);
    return capture::pieces::piece_path(folder, index);
}

inline void set_mtime(const fs::path& p, double sec) {
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = static_cast<time_t>(sec);
    t[0].tv_nsec = t[1].tv_nsec = static_cast<long>((sec - static_cast<double>(t[0].tv_sec)) * 1e9);
    ::utimensat(AT_FDCWD, p.c_str(), t, 0);
}

inline std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

struct Folder {
    test_support::TempDir tmp{fs::temp_directory_path(), "nupi-day-"};
    fs::path allday = tmp.path / "recordings" / "allday";
    capture::day::Day day;
    Folder() { day.folder = allday; }
    fs::path pieces() const { return allday / "pieces"; }
    fs::path meetings() const { return allday / "meetings"; }
};

}  // namespace day_fixture
