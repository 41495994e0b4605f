/*
 * Splits a recording into numbered .ogg files in one folder, rolling from one to the next by frame
 * count at 48000 frames per second. Pieces::open creates the first file and returns the rolling
 * state together with its writer. The caller then reports its running position to after_packet,
 * which swaps a fresh writer into the caller's own variable once next_roll is reached, and closes
 * the final piece with last. Closed pieces gather in rolled, troubles in faults.
 */
#include "capture/pieces.hpp"

#include <fmt/format.h>
#include <cstdlib>
#include <system_error>

namespace capture::pieces {

uint64_t piece_frames() {
#if NUPI_TESTING
    // An unset, unparsable or out-of-range value falls through to the default; "2.5" gives 120000
    // frames.
    if (const char* v = std::getenv("NUPI_TEST_PIECE_SEC"); v && *v) {
        const double sec = std::strtod(v, nullptr);
        if (sec >= 1.0 && sec <= 300.0) return static_cast<uint64_t>(sec * 48000.0);
    }
#endif
    return PIECE_FRAMES;
}

double seconds_since_epoch(std::chrono::system_clock::time_point t) {
    auto d = t.time_since_epoch();
    if (d.count() < 0) return 0.0;
    return std::chrono::duration<double>(d).count();
}

double now_sec() { return seconds_since_epoch(std::chrono::system_clock::now()); }

std::filesystem::path piece_path(const std::filesystem::path& folder, uint32_t index) {
    return folder / fmt::format("{}.ogg", index);
}

// CreateNew refuses a name that exists, so an earlier recording is not overwritten. XOR with a
// constant gives different indexes different stream serials.
std::expected<container::OggWriter, Error> open_new(const std::filesystem::path& folder, uint32_t index) {
    auto file = container::BufferedFile::open(piece_path(folder, index), container::BufferedFile::Open::CreateNew);
    if (!file) return std::unexpected(Error::io(fmt::format("piece {}: {}", index, file.error().message)));
    return container::OggWriter::with_serial(std::move(*file), index ^ container::BASE_SERIAL);
}

namespace {
// Does not follow links, so a dangling link counts as present, just as exclusive creation refuses
// it.
bool on_disk(const std::filesystem::path& p) {
    std::error_code ec;
    (void)std::filesystem::symlink_status(p, ec);
    return !ec;
}
}  // namespace

std::expected<Opened, Error> Pieces::open(const std::filesystem::path& folder, uint32_t first) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(Error::io(ec.message()));
    // Each piece folder holds the user's audio: theirs only.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    std::vector<std::string> faults;
    uint32_t index = first;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto w = open_new(folder, index);
        if (w) {
            Pieces p;
            p.folder = folder;
            p.faults = std::move(faults);
            p.start = 0;
            p.next_roll = piece_frames();
            p.index = index;
            auto path = piece_path(folder, index);
            return Opened{std::move(p), std::move(*w), std::move(path)};
        }
        // Only a taken name leads to the next index; with nothing under that name the failure has
        // another cause and goes to the caller.
        if (!on_disk(piece_path(folder, index))) return std::unexpected(w.error());
        faults.push_back(fmt::format("piece {} was already on the disk \u2014 skipped ({})", index, w.error().text()));
        ++index;
    }
    return std::unexpected(Error::io("no free piece name in a hundred tries"));
}

void Pieces::fault(std::string line) {
    if (faults.size() < FAULT_CAP) faults.push_back(std::move(line));
}

void Pieces::after_packet(container::OggWriter& writer, uint64_t b) {
    if (b < next_roll) return;
    uint32_t g = index + 1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The new file is opened before the old one is closed, so a failure leaves the caller's
        // writer in use and the current piece grows.
        auto fresh = open_new(folder, g);
        if (fresh) {
            container::OggWriter old = std::move(writer);
            writer = std::move(*fresh);
            // Granules count from the start of the piece: start 1000000 and b 1480000 close it at
            // 480000, which is 10 seconds.
            if (auto r = old.finish(b - start); !r)
                fault(fmt::format("closing piece {}: {}", index, r.error().text()));
            // Listed even when finish failed; the fault line records that case.
            rolled.push_back({index, piece_path(folder, index), static_cast<double>(b - start) / 48000.0, now_sec()});
            index = g;
            start = b;
            next_roll = b + piece_frames();
            return;
        }
        if (on_disk(piece_path(folder, g))) {
            fault(fmt::format("piece {} was already on the disk \u2014 skipped ({})", g, fresh.error().text()));
            ++g;
            continue;
        }
        fault(fmt::format("piece {} could not be created, piece {} grows: {}", g, index, fresh.error().text()));
        break;
    }
    // b is already past next_roll, so without this pause the next packet would try again at once.
    next_roll = b + RETRY_FRAMES;
}

// Unlike a roll, a failed finish goes back to the caller and the piece is not added to rolled.
std::expected<void, Error> Pieces::last(container::OggWriter& writer, uint64_t b) {
    if (auto r = writer.finish(b - start); !r) return r;
    rolled.push_back({index, piece_path(folder, index), static_cast<double>(b - start) / 48000.0, now_sec()});
    return {};
}

}  // namespace capture::pieces
