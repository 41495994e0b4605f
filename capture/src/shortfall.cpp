/*
 * Keeps the tally of frames missing from a track and turns it into one line of text. Missing
 * frames at position 0 add to the start total, later ones count as holes, and the tail has its own
 * total. Holes and tails share one routine, which splits a span where a known cause begins.
 */
#include "capture/shortfall.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace capture::track::shortfall {

namespace {
constexpr size_t AT_CAP = 12;
constexpr double RATE = 48000.0;
}  // namespace

void Shortfall::list(uint64_t at_frame, uint64_t frames, bool hole) {
    uint64_t end_frame = at_frame + frames;
    // The clamp keeps the split inside the span. With a cause at 120000, a span of 144000 frames
    // from 96000 splits into 24000 before it and 120000 after.
    uint64_t split = cause ? std::clamp(cause->start, at_frame, end_frame) : at_frame;
    if (split > at_frame && this->at.size() < AT_CAP)
        this->at.push_back({at_frame, split - at_frame, "packets missing before reopen"});
    if (end_frame > split) {
        std::string label = cause ? cause->label : std::string("packets missing");
        // Added before the cap is checked, so the total stays complete when the list is full.
        if (label == "device switch") switch_frames += end_frame - split;
        if ((hole || cause) && this->at.size() < AT_CAP) this->at.push_back({split, end_frame - split, label});
    }
}

void Shortfall::gap(uint64_t at_frame, uint64_t frames) {
    if (at_frame == 0) {
        start += frames;
        return;
    }
    if (holes < UINT32_MAX) ++holes;
    hole_frames += frames;
    largest = std::max(largest, frames);
    list(at_frame, frames, true);
}

void Shortfall::tail_at(uint64_t at_frame, uint64_t frames) {
    end += frames;
    // Without a cause the tail shows up in the end total alone.
    if (cause) list(at_frame, frames, false);
}

std::string Shortfall::line() const {
    std::vector<std::string> parts;
    if (start > 0) parts.push_back(fmt::format("start {:.2f}s", start / RATE));
    if (holes > 0)
        parts.push_back(fmt::format("{} holes {:.2f}s, worst {:.0f}ms", holes, hole_frames / RATE, largest / RATE * 1000.0));
    if (end > 0) parts.push_back(fmt::format("end {:.2f}s", end / RATE));
    if (moved > 0) parts.push_back(fmt::format("moved {:.2f}s", moved / RATE));
    if (!at.empty()) {
        std::string list;
        for (size_t i = 0; i < at.size(); ++i) {
            if (i) list += "; ";
            list += fmt::format("{:.3f}s +{:.3f}s {}", at[i].start / RATE, at[i].frames / RATE, at[i].label);
        }
        parts.push_back("at " + list);
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += " \u00b7 ";
        out += parts[i];
    }
    return out;
}

}  // namespace capture::track::shortfall
