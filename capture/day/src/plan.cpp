/*
 * Groups recorded pieces into meetings and converts the whole plan to and from JSON. began() adds
 * a piece, judged() records its verdict and opens, grows or closes the open meeting, and stop()
 * closes what is left. Meetings end in close(), which totals them, adds them to closed and returns
 * a copy. Pieces and meetings refer to each other by index and id, not by pointer, so forget() can
 * drop a piece while meetings still list it. The reading half checks types key by key and refuses
 * the whole plan on the first error.
 */
#include "capture/day/plan.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace capture::day_plan {
namespace {

bool kept(Verdict v) { return v == Verdict::Speech || v == Verdict::Unreadable; }

Meeting fresh(std::string id, double startedAt) {
    Meeting m;
    m.id = std::move(id);
    m.startedAt = startedAt;
    return m;
}

}  // namespace

std::string_view verdict_name(Verdict v) {
    switch (v) {
        case Verdict::Writing: return "writing";
        case Verdict::Speech: return "speech";
        case Verdict::Silent: return "silent";
        case Verdict::Unreadable: return "unreadable";
    }
    return "writing";
}

std::optional<Verdict> verdict_named(std::string_view name) {
    // Going through verdict_name() keeps both directions in step, but the list is kept by hand: a
    // verdict left out of it could be written and not read back.
    for (auto v : {Verdict::Writing, Verdict::Speech, Verdict::Silent, Verdict::Unreadable})
        if (verdict_name(v) == name) return v;
    return std::nullopt;
}

// The pointer may go stale once pieces grows or shrinks. The first match wins, so indexes have to
// be unique.
Piece* Plan::piece(uint32_t index) {
    auto it = std::find_if(pieces.begin(), pieces.end(), [&](const Piece& p) { return p.index == index; });
    return it == pieces.end() ? nullptr : &*it;
}

const Piece* Plan::piece(uint32_t index) const { return const_cast<Plan*>(this)->piece(index); }

void Plan::began(uint32_t index, double startedAt, double rate) {
    Piece p;
    p.index = index;
    p.startedAt = startedAt;
    p.rate = rate;
    pieces.push_back(std::move(p));
}

// Call after began() with the same index; an unknown index changes nothing. A speech piece passes
// the silence, rate and size checks in turn, and since the first that closes the meeting empties
// open, at most one fires. The result holds the meetings closed by this call: none, one, or two
// when an unreadable piece ends an open meeting and forms its own.
std::vector<Meeting> Plan::judged(uint32_t index, double endedAt, std::optional<double> durationSec,
                                  Verdict verdict, Mint& mint) {
    std::vector<Meeting> out;
    Piece* p = piece(index);
    if (!p) return out;
    p->endedAt = endedAt;
    p->durationSec = durationSec;
    p->verdict = verdict;
    const double d = durationSec.value_or(0.0);
    const double started = p->startedAt;
    const double rate = p->rate;
    if (kept(verdict)) {
        keptSec += d;
        keptPieces += 1;
    } else {
        silentSec += d;
        silentPieces += 1;
    }
    auto close_open = [&](std::string reason, double at) {
        Meeting m = std::move(*open);
        // Moving out of an optional leaves it engaged, so it is reset by hand before close() runs.
        open.reset();
        out.push_back(close(std::move(m), std::move(reason), at));
    };

    if (verdict == Verdict::Unreadable) {
        if (open) close_open("unreadable", started);
        Meeting own = fresh(mint.mint(), started);
        own.pieces.push_back(index);
        // close() looks the piece up again; the pointer may not survive it.
        piece(index)->meeting = own.id;
        lastHeardAt = endedAt;
        out.push_back(close(std::move(own), "unreadable", endedAt));
        return out;
    }
    if (verdict != Verdict::Speech) {
        // Silence is measured to the end of this piece, but the meeting is closed as of the moment
        // the limit was reached. If SILENCE_SEC were 60, speech ending at 100 and a silent piece
        // ending at 170 would close it at 160, not 170.
        if (open && lastHeardAt && endedAt - *lastHeardAt >= SILENCE_SEC)
            close_open("silence", *lastHeardAt + SILENCE_SEC);
        return out;
    }
    // The same test against the start of a speech piece catches a gap in which no silent piece
    // closed the meeting.
    if (open && lastHeardAt && started - *lastHeardAt >= SILENCE_SEC)
        close_open("silence", *lastHeardAt + SILENCE_SEC);
    if (open && !open->pieces.empty()) {
        // The first piece stands for the meeting's rate, since a differing one starts a new
        // meeting; when that piece is gone from the plan the check is skipped.
        const Piece* first = piece(open->pieces.front());
        if (first && !(first->rate == rate)) close_open("rate", started);
    }
    // Checked before the piece is added, so a full meeting is closed by the next speech piece and
    // not by the one that filled it.
    if (open && open->pieces.size() >= MAX_PIECES) close_open("max_pieces", started);
    if (!open) open = fresh(mint.mint(), started);
    open->pieces.push_back(index);
    piece(index)->meeting = open->id;
    lastHeardAt = endedAt;
    return out;
}

// Totals are added to whatever the meeting holds, so it has to come in with zero totals, and its
// pieces need their end and duration set first.
Meeting Plan::close(Meeting meeting, std::string reason, std::optional<double> closedAt) {
    meeting.closedBy = std::move(reason);
    meeting.closedAt = closedAt;
    std::vector<std::pair<double, double>> spans;
    for (uint32_t i : meeting.pieces) {
        const Piece* p = piece(i);
        // A piece missing from the plan adds no span, so spans can be shorter than the list of
        // pieces.
        if (!p) continue;
        const double d = p->durationSec.value_or(0.0);
        spans.emplace_back(p->startedAt, d);
        meeting.durationSec += d;
        // Sums each piece's own clock time and not the gaps between pieces: pieces running 100 to
        // 130 and 150 to 180 give 60. A piece that ends before its start counts as 0.
        meeting.wallSec += std::max(0.0, p->endedAt.value_or(p->startedAt) - p->startedAt);
    }
    meeting.spans = std::move(spans);
    meetingsClosed += 1;
    closed.push_back(meeting);
    return meeting;
}

// With no meeting open, silent pieces can still be saved: if keep_from is set and meetingsClosed
// is 0, they are gathered into meetings closed as "notes". These split on a change of rate or at
// MAX_PIECES, but not on gaps in time.
std::vector<Meeting> Plan::stop(std::string reason, std::optional<double> closedAt,
                                std::optional<double> keep_from, Mint& mint) {
    std::vector<Meeting> out;
    if (open) {
        Meeting m = std::move(*open);
        open.reset();
        out.push_back(close(std::move(m), std::move(reason), closedAt));
        return out;
    }
    if (!keep_from || meetingsClosed != 0) return out;
    std::vector<size_t> order(pieces.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return pieces[a].index < pieces[b].index; });
    std::optional<Meeting> current;
    double current_rate = 0.0;
    for (size_t i : order) {
        Piece& p = pieces[i];
        // The comparisons are negated so that a NaN start or duration is left out too. With
        // keep_from at 1000, a piece started at 999 is taken and one at 998.9 is not.
        if (p.verdict != Verdict::Silent || p.meeting || !(p.startedAt >= *keep_from - 1.0) || !p.durationSec ||
            !(*p.durationSec > 0.0))
            continue;
        if (current && !(p.rate == current_rate && current->pieces.size() < MAX_PIECES)) {
            out.push_back(close(std::move(*current), "notes", closedAt));
            current.reset();
        }
        if (!current) {
            current = fresh(mint.mint(), p.startedAt);
            current_rate = p.rate;
        }
        current->pieces.push_back(p.index);
        // Having a meeting id also takes the piece out of reach of expired().
        p.meeting = current->id;
    }
    if (current) out.push_back(close(std::move(*current), "notes", closedAt));
    return out;
}

void Plan::forget(const std::vector<uint32_t>& indexes) {
    std::erase_if(pieces, [&](const Piece& p) {
        return std::find(indexes.begin(), indexes.end(), p.index) != indexes.end();
    });
}

std::vector<uint32_t> Plan::expired(double now) const {
    std::vector<uint32_t> out;
    // The limit itself counts: if HOLD_SEC were 600, a piece that ended at 1000 would expire at
    // 1600.
    for (const Piece& p : pieces)
        if (p.verdict == Verdict::Silent && !p.meeting && p.endedAt && *p.endedAt + HOLD_SEC <= now)
            out.push_back(p.index);
    return out;
}

// Pieces and closed meetings stay, so they can still be placed or expire. An open meeting is
// dropped without being closed, so stop() has to come first if it is to be kept.
void Plan::new_day() {
    open.reset();
    lastHeardAt.reset();
    keptSec = 0.0;
    silentSec = 0.0;
    keptPieces = 0;
    silentPieces = 0;
    meetingsClosed = 0;
}

// --- the JSON form -----------------------------------------------------------

namespace {

template <typename T>
Json maybe(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

using Err = std::unexpected<std::string>;

// Field readers over one object; every failure names the key.
struct Reader {
    // Held by reference, so the object must outlive the Reader and the pointers that at() and
    // array() return.
    const Json& j;
    std::string_view what;

    const Json* at(std::string_view key) const {
        auto it = j.find(std::string(key));
        return it == j.end() ? nullptr : &*it;
    }
    std::string missing(std::string_view key) const { return fmt::format("{}: missing \"{}\"", what, key); }
    std::string wrong(std::string_view key, std::string_view want) const {
        return fmt::format("{}: \"{}\" is not {}", what, key, want);
    }

    // A non-negative number may be stored as unsigned or as signed, depending on how the value was
    // made, so both forms are tested. A float such as 3.0 is refused.
    static bool is_u32(const Json& v) {
        return v.is_number_unsigned() ? v.get<uint64_t>() <= std::numeric_limits<uint32_t>::max()
                                      : v.is_number_integer() && v.get<int64_t>() >= 0 &&
                                            v.get<int64_t>() <= std::numeric_limits<uint32_t>::max();
    }

    std::expected<double, std::string> number(std::string_view key) const {
        const Json* v = at(key);
        if (!v) return Err(missing(key));
        if (!v->is_number()) return Err(wrong(key, "a number"));
        return v->get<double>();
    }
    // A missing key gives the default, yet an explicit null is an error; maybe_number() accepts
    // both.
    std::expected<double, std::string> number_or(std::string_view key, double dflt) const {
        const Json* v = at(key);
        if (!v) return dflt;
        if (!v->is_number()) return Err(wrong(key, "a number"));
        return v->get<double>();
    }
    std::expected<std::optional<double>, std::string> maybe_number(std::string_view key) const {
        const Json* v = at(key);
        if (!v || v->is_null()) return std::optional<double>{};
        if (!v->is_number()) return Err(wrong(key, "a number or null"));
        return std::optional<double>(v->get<double>());
    }
    // An empty dflt makes the key required.
    std::expected<uint32_t, std::string> u32(std::string_view key, std::optional<uint32_t> dflt) const {
        const Json* v = at(key);
        if (!v) {
            if (dflt) return *dflt;
            return Err(missing(key));
        }
        if (!is_u32(*v)) return Err(wrong(key, "an unsigned 32-bit integer"));
        return static_cast<uint32_t>(v->get<uint64_t>());
    }
    std::expected<std::string, std::string> text(std::string_view key) const {
        const Json* v = at(key);
        if (!v) return Err(missing(key));
        if (!v->is_string()) return Err(wrong(key, "a string"));
        return v->get<std::string>();
    }
    std::expected<std::optional<std::string>, std::string> maybe_text(std::string_view key) const {
        const Json* v = at(key);
        if (!v || v->is_null()) return std::optional<std::string>{};
        if (!v->is_string()) return Err(wrong(key, "a string or null"));
        return std::optional<std::string>(v->get<std::string>());
    }
    const Json* array(std::string_view key, std::string& error) const {
        const Json* v = at(key);
        if (!v) error = missing(key);
        else if (!v->is_array()) error = wrong(key, "an array");
        else return v;
        return nullptr;
    }
};

// Expands to several statements and may return from the enclosing function, so it cannot be the
// body of an unbraced if, and var must be new to its block.
#define TRY(var, expr)                      \
    auto var##_r = (expr);                  \
    if (!var##_r) return Err(var##_r.error()); \
    auto var = std::move(*var##_r)

}  // namespace

Json to_json(const Piece& p) {
    return Json{{"index", p.index},
                {"startedAt", p.startedAt},
                {"endedAt", maybe(p.endedAt)},
                {"durationSec", maybe(p.durationSec)},
                {"rate", p.rate},
                {"verdict", verdict_name(p.verdict)},
                {"meeting", maybe(p.meeting)}};
}

Json to_json(const Meeting& m) {
    // null marks a meeting that close() has not filled in; an empty array means it was closed with
    // no known pieces.
    Json spans = nullptr;
    if (m.spans) {
        spans = Json::array();
        for (const auto& [at, d] : *m.spans) spans.push_back(Json::array({at, d}));
    }
    return Json{{"id", m.id},
                {"startedAt", m.startedAt},
                {"pieces", m.pieces},
                {"placed", m.placed},
                {"durationSec", m.durationSec},
                {"wallSec", m.wallSec},
                {"closedBy", maybe(m.closedBy)},
                {"closedAt", maybe(m.closedAt)},
                {"spans", spans}};
}

Json to_json(const Plan& p) {
    // A default Json is null, which plan_from_json() refuses for this key, so an empty list has to
    // start as an array.
    Json pieces = Json::array();
    for (const auto& x : p.pieces) pieces.push_back(to_json(x));
    Json closed = Json::array();
    for (const auto& m : p.closed) closed.push_back(to_json(m));
    return Json{{"pieces", pieces},
                {"open", p.open ? to_json(*p.open) : Json(nullptr)},
                {"closed", closed},
                {"lastHeardAt", maybe(p.lastHeardAt)},
                {"keptSec", p.keptSec},
                {"silentSec", p.silentSec},
                {"keptPieces", p.keptPieces},
                {"silentPieces", p.silentPieces},
                {"meetingsClosed", p.meetingsClosed}};
}

std::expected<Piece, std::string> piece_from_json(const Json& j) {
    if (!j.is_object()) return Err("piece: not an object");
    Reader r{j, "piece"};
    Piece p;
    TRY(index, r.u32("index", std::nullopt));
    TRY(started, r.number("startedAt"));
    TRY(ended, r.maybe_number("endedAt"));
    TRY(duration, r.maybe_number("durationSec"));
    TRY(rate, r.number("rate"));
    TRY(verdict, r.text("verdict"));
    TRY(meeting, r.maybe_text("meeting"));
    auto v = verdict_named(verdict);
    if (!v) return Err(fmt::format("piece: unknown verdict \"{}\"", verdict));
    p.index = index;
    p.startedAt = started;
    p.endedAt = ended;
    p.durationSec = duration;
    p.rate = rate;
    p.verdict = *v;
    p.meeting = std::move(meeting);
    return p;
}

std::expected<Meeting, std::string> meeting_from_json(const Json& j) {
    if (!j.is_object()) return Err("meeting: not an object");
    Reader r{j, "meeting"};
    Meeting m;
    TRY(id, r.text("id"));
    TRY(started, r.number("startedAt"));
    std::string error;
    const Json* pieces = r.array("pieces", error);
    if (!pieces) return Err(error);
    for (const Json& x : *pieces) {
        if (!Reader::is_u32(x)) return Err(r.wrong("pieces", "a list of unsigned 32-bit integers"));
        m.pieces.push_back(static_cast<uint32_t>(x.get<uint64_t>()));
    }
    // A missing key means not placed; null is refused.
    const Json* placed = r.at("placed");
    if (placed && !placed->is_boolean()) return Err(r.wrong("placed", "a boolean"));
    TRY(duration, r.number_or("durationSec", 0.0));
    TRY(wall, r.number_or("wallSec", 0.0));
    TRY(closed_by, r.maybe_text("closedBy"));
    TRY(closed_at, r.maybe_number("closedAt"));
    const Json* spans = r.at("spans");
    if (spans && !spans->is_null()) {
        if (!spans->is_array()) return Err(r.wrong("spans", "an array or null"));
        std::vector<std::pair<double, double>> list;
        for (const Json& s : *spans) {
            if (!s.is_array() || s.size() != 2 || !s[0].is_number() || !s[1].is_number())
                return Err(r.wrong("spans", "a list of two-number arrays"));
            list.emplace_back(s[0].get<double>(), s[1].get<double>());
        }
        m.spans = std::move(list);
    }
    m.id = std::move(id);
    m.startedAt = started;
    m.placed = placed && placed->get<bool>();
    m.durationSec = duration;
    m.wallSec = wall;
    m.closedBy = std::move(closed_by);
    m.closedAt = closed_at;
    return m;
}

std::expected<Plan, std::string> plan_from_json(const Json& j) {
    if (!j.is_object()) return Err("plan: not an object");
    Reader r{j, "plan"};
    Plan p;
    std::string error;
    const Json* pieces = r.array("pieces", error);
    if (!pieces) return Err(error);
    for (const Json& x : *pieces) {
        TRY(piece, piece_from_json(x));
        p.pieces.push_back(std::move(piece));
    }
    if (const Json* open = r.at("open"); open && !open->is_null()) {
        TRY(m, meeting_from_json(*open));
        p.open = std::move(m);
    }
    const Json* closed = r.array("closed", error);
    if (!closed) return Err(error);
    // A meeting may list pieces that are absent from the plan, which is normal once forget() has
    // run, so links are not checked.
    for (const Json& x : *closed) {
        TRY(m, meeting_from_json(x));
        p.closed.push_back(std::move(m));
    }
    TRY(heard, r.maybe_number("lastHeardAt"));
    TRY(kept_sec, r.number_or("keptSec", 0.0));
    TRY(silent_sec, r.number_or("silentSec", 0.0));
    TRY(kept_pieces, r.u32("keptPieces", 0));
    TRY(silent_pieces, r.u32("silentPieces", 0));
    // Stored by itself and not taken from the size of closed, because new_day() resets it and
    // leaves closed alone.
    TRY(meetings_closed, r.u32("meetingsClosed", 0));
    p.lastHeardAt = heard;
    p.keptSec = kept_sec;
    p.silentSec = silent_sec;
    p.keptPieces = kept_pieces;
    p.silentPieces = silent_pieces;
    p.meetingsClosed = meetings_closed;
    return p;
}

}  // namespace capture::day_plan
