/*
 * Merges the results of opening the two recording channels, and keeps a compact record of the
 * Linux audio state that is written as one JSON line. outcome fails only when neither channel
 * records. Health::note stores each reading as small indexes into a shared table of names: the
 * first stays in open, the newest replaces last, and keep_warning copies last into warning. line
 * then writes the three readings next to the table that explains their indexes.
 */
#include "capture/linux/health.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace capture::answered {

namespace {
// A refusal's cause as the report's kind of missing device.
session::Missing missing(uint8_t cause) {
    return cause == 0 ? session::Missing::NoDevice : cause == 1 ? session::Missing::Denied : session::Missing::Failed;
}
}  // namespace

std::expected<Outcome, Error> outcome(const Half& mic, const Half& sys) {
    // A half that is still opening counts as recording, though its device fields stay unset below.
    auto recording = [](const Half& h) {
        return std::holds_alternative<Picked>(h) || std::holds_alternative<StillOpening>(h);
    };
    if (!recording(mic) && !recording(sys)) {
        // When both halves were refused, the microphone's error is the one returned.
        if (auto* r = std::get_if<Refused>(&mic)) return std::unexpected(r->error);
        if (auto* r = std::get_if<Refused>(&sys)) return std::unexpected(r->error);
        return std::unexpected(Error::state("nothing to record: both channels are off"));
    }
    Outcome out;
    out.microphone = recording(mic);
    out.system = recording(sys);
    if (auto* p = std::get_if<Picked>(&mic)) {
        out.devices.mic = p->label;
        out.devices.mic_uid = p->name;
        out.devices.mic_fell_back = p->how == 1;
    } else if (auto* r = std::get_if<Refused>(&mic)) {
        out.devices.mic_error = r->error.text();
        out.devices.mic_missing = missing(r->cause);
    }
    if (auto* p = std::get_if<Picked>(&sys)) {
        out.devices.output = p->label;
        out.devices.output_uid = p->name;
        out.devices.output_fell_back = p->how == 1;
    } else if (auto* r = std::get_if<Refused>(&sys)) {
        out.devices.output_error = r->error.text();
        out.devices.output_missing = missing(r->cause);
    }
    return out;
}

}  // namespace capture::answered

namespace capture::linux_health {

// Names are appended and never reordered here, so indexes already stored in a reading keep their
// meaning. The table stops at four; a fifth distinct name gets nullopt, which is written as null.
Index Health::index(const std::string& name) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<uint8_t>(i);
    if (names.size() < 4) {
        names.push_back(name);
        return static_cast<uint8_t>(names.size() - 1);
    }
    return std::nullopt;
}

void Health::note(const std::optional<std::string>& default_output,
                  const std::optional<std::vector<std::pair<std::string, bool>>>& calls,
                  const std::vector<linux_way::Monitor>& monitors, double seconds) {
    Reading r;
    if (selected) {
        // The order of the index calls decides who gets the four slots: the selected output first,
        // then the default, then the calls.
        r.selected = index(*selected);
        const std::string want = *selected + ".monitor";
        for (const auto& m : monitors) {
            if (m.name != want) continue;
            r.monitor = std::make_pair(m.mute, m.state.substr(0, 16));
            break;
        }
    }
    if (default_output) r.default_output = index(*default_output);
    if (calls) {
        r.calls.emplace();
        // Keeps the first four calls; with six, omitted becomes 2.
        for (size_t i = 0; i < calls->size() && i < 4; ++i)
            r.calls->emplace_back(index((*calls)[i].first), (*calls)[i].second);
        r.omitted = calls->size() > 4 ? calls->size() - 4 : 0;
    }
    // NaN and negatives are caught before the cast, since converting NaN or -1 to an unsigned
    // integer is undefined. 12.9 is stored as 12.
    r.sec = std::isnan(seconds) || seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
    r.choice = choice;
    if (!open) open = r;
    last = std::move(r);
}

void Health::keep_warning() {
    // The first warning stands: later calls change nothing, and neither does one made before any
    // note.
    if (!warning && last) warning = last;
}

namespace {

// Length of the UTF-8 character at s[i] (1 for a stray byte) and its code point.
std::pair<size_t, uint32_t> char_at(const std::string& s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes. A truncated or
    // broken sequence falls back to 1, so callers stepping by len still move forward.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    for (size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) len = 1;
    uint32_t cp = c;
    if (len > 1) {
        // Masks off the length bits. For C3 A9, 0xC3 & (0x7F >> 2) is 3, and (3 << 6) | 0x29 is
        // 0xE9.
        cp = c & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    return {len, cp};
}

// char_at passes a stray byte through as its own value, so a lone 0x85 counts as a control too.
bool control(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

nlohmann::json reading_json(const std::optional<Reading>& r) {
    if (!r) return nullptr;
    auto idx = [](const Index& i) { return i ? nlohmann::json(*i) : nlohmann::json(); };
    nlohmann::json j;
    j["sec"] = r->sec;
    j["selected"] = idx(r->selected);
    j["choice"] = r->choice;
    j["default"] = idx(r->default_output);
    if (r->calls) {
        j["calls"] = nlohmann::json::array();
        for (const auto& [i, live] : *r->calls) j["calls"].push_back(nlohmann::json::array({idx(i), live}));
    } else {
        j["calls"] = nullptr;
    }
    j["omitted"] = r->omitted;
    j["monitor"] = r->monitor ? nlohmann::json::array({r->monitor->first, r->monitor->second}) : nlohmann::json();
    return j;
}

}  // namespace

// Names of up to 80 bytes without control characters come back unchanged. Others become at most 64
// bytes of text, with ? for each control, then ~ and 16 hex digits: 81 bytes at the longest.
std::string shown(const std::string& name) {
    bool plain = name.size() <= 80;
    for (size_t i = 0; plain && i < name.size();) {
        auto [len, cp] = char_at(name, i);
        if (control(cp)) plain = false;
        i += len;
    }
    if (plain) return name;
    // 64-bit FNV-1a over the full original bytes, so that long names with the same beginning still
    // differ after the cut, barring a collision.
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : name) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    std::string cut;
    for (size_t i = 0; i < name.size();) {
        auto [len, cp] = char_at(name, i);
        std::string piece = control(cp) ? std::string("?") : name.substr(i, len);
        // Stops before a character that would not fit whole, so the cut does not split a
        // multi-byte one.
        if (cut.size() + piece.size() > 64) break;
        cut += piece;
        i += len;
    }
    return fmt::format("{}~{:016x}", cut, h);
}

std::string Health::line() const {
    if (!open) return "";
    nlohmann::json devices = nlohmann::json::array();
    for (const auto& n : names) devices.push_back(shown(n));
    nlohmann::json audio;
    audio["devices"] = devices;
    audio["last"] = reading_json(last);
    audio["open"] = reading_json(open);
    audio["warning"] = reading_json(warning);
    nlohmann::json j;
    j["linuxAudio"] = audio;
    // Device names come from the server and may not be UTF-8.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace capture::linux_health
