// One dictation's final text put where the user wants it: pasted into the
// focused field of the foreground application, or else onto the pill's copy
// card, never lost. Both ends are journalled (Said, then Became).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "dictation/field_linux.hpp"

namespace dictation {

using Folder = std::expected<std::filesystem::path, std::string>;
// An event to every page; a failed emit is not the delivery's concern.
using Emit = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

struct Front {
  std::string app, bundle;
  std::int32_t pid = 0;
};

struct Target {
  struct Field {
    std::uint32_t pid = 0;
    field::Obj object;
  };
  struct Nothing {
    std::string why;
  };
  std::variant<Field, Nothing> to;
};

inline constexpr const char* NOT_PERMITTED = "allow Linux dictation in Settings";
inline constexpr const char* NO_FIELD = "no focused editable text field answered AT-SPI";
inline constexpr const char* ROLE = "editable text";

// The history id of the dictation the copy card shows.
struct OnCard {
  std::mutex mutex;
  std::optional<std::string> id;
  std::optional<std::string> get() {
    std::lock_guard lock(mutex);
    return id;
  }
};
inline OnCard ON_CARD;

struct Delivered {
  std::string id, outcome;
  std::uint64_t wait_ms = 0, target_ms = 0;
  std::optional<std::uint64_t> paste_ms;
  std::optional<std::string> app, role, why;
  std::string method;
  std::optional<std::string> history_error;
  // The field pasted into, for the correction watch; not answered.
  std::optional<field::Obj> field;
  nlohmann::ordered_json to_json() const;
};

// The steps of a delivery that meet the desktop; tests replace single
// members, empty ones keep the program's.
struct Route {
  std::function<std::optional<Front>()> front;
  std::function<Target(const std::optional<Front>&)> target;
  std::function<std::expected<void, std::string>(const std::string& text, const field::Obj&)> paste;
};

std::optional<Front> front();
Target target_woken(const std::optional<Front>& f);

struct Dictated {
  std::string id, text, said, language;
  std::uint64_t released_at = 0;
};
Delivered deliver(const Dictated& d, const Folder& folder, const Emit& emit, const Route& route = {});

// Ends the card: journals the outcome for its dictation and tells the pages.
void after(const Folder& folder, const Emit& emit, const std::string& outcome, std::optional<std::string> id,
           std::optional<std::string> error);

}  // namespace dictation
