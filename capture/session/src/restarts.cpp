/*
 * Keeps the trouble story of a recording and turns it into text. Restarts::fell opens an outage
 * for a half, HalfBack's counters fill it while it is open, and came_back or stopped closes it,
 * keeping the longest in worst. Stalls of the whole capture are notes in a bounded list: note
 * hands out an index and a later call appends the outcome to that note. Index 0 is the microphone
 * and 1 the meeting's sound throughout. Outage::start changes meaning: the recording clock at the
 * fall while open, the length in seconds once closed.
 */
#include "capture/session/restarts.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace capture::session {

namespace {

// Indexed by the numeric value of Held, so the order here has to follow that enum.
constexpr std::array<const char*, 5> HELD_WORDS = {"another rebuild ran", "paused", "Спри on its way",
                                                   "waiting between tries", "it still looked delivering"};
constexpr std::array<const char*, 2> HALF_NAMES = {"microphone", "meeting's sound"};
constexpr double WHILE_DOWN_FROM_SEC = 5.0;
constexpr int64_t STREAK_WITHIN_SEC = 60;

// Counts of {2, 0, 0, 3, 0} read "2 another rebuild ran, 3 waiting between tries".
std::string why_waited(const std::array<uint32_t, 5>& held) {
    std::vector<std::string> items;
    for (size_t i = 0; i < held.size(); ++i)
        if (held[i] > 0) items.push_back(fmt::format("{} {}", held[i], HELD_WORDS[i]));
    if (items.empty()) return "none";
    return fmt::format("{}", fmt::join(items, ", "));
}

// The longest outage stays; an equal one does not replace it.
void keep_worst(std::optional<ClosedOutage>& worst, const ClosedOutage& c) {
    // Both are closed, so comparing start compares lengths.
    if (!worst || worst->outage.start < c.outage.start) worst = c;
}

// The cast drops the fraction: 59.9 s after the rebuild is still within the streak, 60.0 s is not.
bool within_streak(const std::optional<Restarts::Instant>& rebuilt, Restarts::Instant now) {
    if (!rebuilt) return false;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - *rebuilt).count();
    return whole < STREAK_WITHIN_SEC;
}

}  // namespace

std::string said(const ClosedOutage& c) {
    const Outage& o = c.outage;
    const double down = o.start;
    std::string went = o.gone_for ? fmt::format("нупи went for it {:.2f}s after it died", o.went_for_delay)
                                  : std::string("нупи never went for it");
    const char* until = c.until == Until::Stopped ? " until Спри, never back" : "";
    std::string while_down;
    if (down > WHILE_DOWN_FROM_SEC) {
        // When the half came back, the last reopen is the one that worked: 3 reopens give 2 failed
        // ones, against 3 if it stayed down. Zero reopens can also end in a return, when the
        // rebuild itself found the death, and the check keeps the unsigned count from wrapping.
        const uint32_t failed = c.until == Until::CameBack ? (o.reopens > 0 ? o.reopens - 1 : 0) : o.reopens;
        while_down = fmt::format(
            " — while down: {} test-opens (probe) sent, {} answered, {} of them no (slowest {:.2f}s), {} checks found "
            "the last test-open still out; checks not asking: {}; {} real reopens, {} without the test-open's yes, {} "
            "that did not bring it back",
            o.sent, o.answered, o.answered_no, o.slowest_answer, o.still_out, why_waited(o.held), o.reopens, 0, failed);
    }
    return fmt::format("down {:.2f}s{}: silent {:.2f}s before the machine said so, {}, {:.2f}s opening replacements{}",
                       down, until, o.silent_before, went, o.opening, while_down);
}

// ---- per-half outages ----

void HalfBack::found_by_rebuild(bool mic, bool sys, std::pair<double, double> silent, double at) {
    // For a half whose death came to light while a rebuild was already under way. Restarts::fell
    // has just opened the outage with the later clock, so start is pulled back to when the rebuild
    // set out: 101.2 becomes 100.0. Help was already on its way, hence the zero delay.
    const std::array<bool, 2> which{mic, sys};
    const std::array<double, 2> quiet{silent.first, silent.second};
    for (size_t h = 0; h < 2; ++h) {
        if (!which[h] || !open[h]) continue;
        open[h]->start = std::min(open[h]->start, at);
        open[h]->silent_before = quiet[h];
        open[h]->gone_for = true;
        open[h]->went_for_delay = 0.0;
    }
}

void HalfBack::held(int half, Held reason) {
    if (half < 0 || half > 1 || !open[half]) return;
    ++open[half]->held[static_cast<size_t>(reason)];
}

// One opening serves both halves, so the full time is booked on each; adding the two halves
// together would count it twice.
void HalfBack::opened(bool mic, bool sys, double sec) {
    if (mic && open[0]) open[0]->opening += sec;
    if (sys && open[1]) open[1]->opening += sec;
}

// A half not concerned becomes a null pointer and one without an open outage an empty slot; both
// are passed over.
void HalfBack::checked(bool mic, bool sys, bool asking) {
    for (auto* o : {mic ? &open[0] : nullptr, sys ? &open[1] : nullptr}) {
        if (!o || !*o) continue;
        if (asking) ++(*o)->sent;
        else ++(*o)->still_out;
    }
}

void HalfBack::answered(bool mic, bool sys, bool yes, double sec) {
    for (auto* o : {mic ? &open[0] : nullptr, sys ? &open[1] : nullptr}) {
        if (!o || !*o) continue;
        ++(*o)->answered;
        if (!yes) ++(*o)->answered_no;
        (*o)->slowest_answer = std::max((*o)->slowest_answer, sec);
    }
}

// The first attempt fixes the delay, later ones raise the count alone. A fall at 40.0 with
// attempts at 41.5 and 50.0 gives a delay of 1.5 s and 2 reopens.
void HalfBack::going_for(bool mic, bool sys, double at) {
    for (auto* o : {mic ? &open[0] : nullptr, sys ? &open[1] : nullptr}) {
        if (!o || !*o) continue;
        ++(*o)->reopens;
        if (!(*o)->gone_for) {
            (*o)->gone_for = true;
            (*o)->went_for_delay = std::max(at - (*o)->start, 0.0);
        }
    }
}

// Closes what is still open and sets stopped_flag, after which fell opens no new outage. A second
// call finds nothing open and leaves last and worst as they are.
void HalfBack::stopped(double clock) {
    for (size_t h = 0; h < 2; ++h) {
        if (!open[h]) continue;
        ClosedOutage c{*open[h], Until::Stopped};
        c.outage.start = std::max(clock - open[h]->start, 0.0);
        last[h] = c;
        keep_worst(worst[h], c);
        open[h].reset();
    }
    stopped_flag = true;
}

// Does not touch last, which is reserved for an outage the stop cut short.
void HalfBack::came_back(int half, double clock) {
    if (half < 0 || half > 1 || !open[half]) return;
    ClosedOutage c{*open[half], Until::CameBack};
    c.outage.start = std::max(clock - open[half]->start, 0.0);
    keep_worst(worst[half], c);
    open[half].reset();
}

std::string HalfBack::line() const {
    std::vector<std::string> parts;
    for (size_t h = 0; h < 2; ++h) {
        if (!worst[h]) continue;
        std::string text = fmt::format("{} {}", HALF_NAMES[h], said(*worst[h]));
        // An outage the stop cut short is told separately unless it is also the worst one.
        if (last[h] && !(*last[h] == *worst[h])) text += fmt::format("; then {}", said(*last[h]));
        parts.push_back(std::move(text));
    }
    return fmt::format("{}", fmt::join(parts, " | "));
}

// ---- the stalls ----

std::optional<size_t> Restarts::note(std::string text) {
    // heard and playing grow together, so one index fits both. A full list counts the stall in
    // dropped and returns no index, which the methods that append an outcome accept and ignore.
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

void Restarts::back_after_switch(std::optional<size_t> index, const Spend& spend, double sec) {
    if (!index || *index >= heard.size()) return;
    auto& note = heard[*index];
    note += fmt::format(" — нупи was moving the capture onto the device that was chosen; back {:.2f}s later", sec);
    spend_line(note, spend);
}

void Restarts::back(std::optional<size_t> index, const Spend& spend, double sec) {
    // Updated before the index is checked, so a stall whose note was dropped still counts towards
    // the worst return.
    back_worst = std::max(back_worst, sec);
    if (!index || *index >= heard.size()) return;
    auto& note = heard[*index];
    note += fmt::format(" — back {:.2f}s after нупи went for it", sec);
    spend_line(note, spend);
}

void Restarts::fell(uint32_t mic, uint32_t sys, std::pair<double, double> silent, double at, Instant now) {
    // Deaths are counted even after the stop, when no outage is opened for them.
    halves_died += mic + sys;
    const std::array<bool, 2> fell_now{mic > 0, sys > 0};
    const std::array<double, 2> quiet{silent.first, silent.second};
    for (size_t h = 0; h < 2; ++h) {
        if (!fell_now[h] || half_back.stopped_flag) continue;
        Outage o;
        o.start = at;
        o.silent_before = quiet[h];
        half_back.open[h] = o;
    }
    // Counts falls that follow a rebuild of the same half within a minute. A fall outside that
    // time sets the streak to 0, and the next quick one makes it 1.
    if (fell_now[0]) fall_streak[0] = within_streak(rebuilt_at[0], now) ? fall_streak[0] + 1 : 0;
    if (fell_now[1]) {
        if (within_streak(rebuilt_at[1], now)) {
            ++fall_streak[1];
        } else {
            fall_streak[1] = 0;
            sys_mark = 0;
        }
    }
}

// No booked attempts means the sound returned first, so the note says the cost is unknown instead
// of showing zeros.
void spend_line(std::string& note, const Spend& spend) {
    if (spend.attempts == 0) {
        note += "; what it went on is not known — the sound was back before the rebuild could be booked";
        return;
    }
    note += fmt::format(": {:.2f}s tearing the dead capture down", spend.teardown);
    note += fmt::format(", {:.2f}s opening the replacement", spend.opening);
    if (spend.attempts != 1) note += fmt::format(" over {} attempts", spend.attempts);
    note += " (nothing here measures what the device took)";
}

std::string Restarts::heard_line() const {
    std::string out = fmt::format("{}", fmt::join(heard, " | "));
    if (dropped > 0) {
        if (!out.empty()) out += " | ";
        out += fmt::format("and {} more stall(s)", dropped);
    }
    return out;
}

// Numbers follow the position in heard, counted from 1, and empty entries are passed over: with
// nothing known for the second of three notes, the line has 1 and 3.
std::string Restarts::playing_line() const {
    std::vector<std::string> items;
    for (size_t i = 0; i < playing.size(); ++i) {
        if (!playing[i].empty()) items.push_back(fmt::format("{}: {}", i + 1, playing[i]));
    }
    return fmt::format("{}", fmt::join(items, " | "));
}

}  // namespace capture::session
