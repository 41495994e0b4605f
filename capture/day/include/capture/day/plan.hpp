#pragma once
// The all-day recording's account of its pieces and meetings: every piece
// the recorder starts, its verdict once judged, and the meetings the
// verdicts gather into. Pure bookkeeping; the caller holds the day's lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace capture::day_plan {

using Json = nlohmann::ordered_json;

enum class Verdict { Writing, Speech, Silent, Unreadable };
std::string_view verdict_name(Verdict v);
std::optional<Verdict> verdict_named(std::string_view name);

// Answers a fresh meeting id.
class Mint {
public:
    virtual ~Mint() = default;
    virtual std::string mint() = 0;
};

struct Piece {
    uint32_t index = 0;
    double startedAt = 0.0;
    std::optional<double> endedAt;
    std::optional<double> durationSec;
    double rate = 48000.0;
    Verdict verdict = Verdict::Writing;
    std::optional<std::string> meeting;
};

struct Meeting {
    std::string id;
    double startedAt = 0.0;
    std::vector<uint32_t> pieces;
    bool placed = false;
    double durationSec = 0.0;
    double wallSec = 0.0;
    std::optional<std::string> closedBy;
    std::optional<double> closedAt;
    std::optional<std::vector<std::pair<double, double>>> spans;
};

// Speech pieces further apart than this close the open meeting.
inline constexpr double SILENCE_SEC = 600.0;
inline constexpr size_t MAX_PIECES = 60;
// Held silent pieces are deleted this long after they ended.
inline constexpr double HOLD_SEC = 86'400.0;

struct Plan {
    std::vector<Piece> pieces;
    std::optional<Meeting> open;
    std::vector<Meeting> closed;
    std::optional<double> lastHeardAt;
    double keptSec = 0.0;
    double silentSec = 0.0;
    uint32_t keptPieces = 0;
    uint32_t silentPieces = 0;
    uint32_t meetingsClosed = 0;

    // The first piece with that index.
    Piece* piece(uint32_t index);
    const Piece* piece(uint32_t index) const;

    void began(uint32_t index, double startedAt, double rate);
    std::vector<Meeting> judged(uint32_t index, double endedAt, std::optional<double> durationSec, Verdict verdict,
                                Mint& mint);
    Meeting close(Meeting meeting, std::string reason, std::optional<double> closedAt);
    std::vector<Meeting> stop(std::string reason, std::optional<double> closedAt, std::optional<double> keep_from,
                              Mint& mint);
    void forget(const std::vector<uint32_t>& indexes);
    std::vector<uint32_t> expired(double now) const;
    void new_day();
};

Json to_json(const Piece& p);
Json to_json(const Meeting& m);
Json to_json(const Plan& p);
// A missing required key, a wrong type or an unknown verdict fails the whole plan.
std::expected<Piece, std::string> piece_from_json(const Json& j);
std::expected<Meeting, std::string> meeting_from_json(const Json& j);
std::expected<Plan, std::string> plan_from_json(const Json& j);

}  // namespace capture::day_plan
