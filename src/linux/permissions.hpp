// The operating system's privacy permissions as the pages ask for them.
// Linux has no such panes: every command answers a fixed value, and the
// records below are named only for the pages' sake.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace permissions {

struct MicCheck {
  std::optional<std::string> switch_;
  bool listened = false;
  bool device = false;
  bool muted = false;
  bool opened = false;
  bool sound = false;
};

struct Names {
  std::optional<std::string> settings, privacy, microphone, screenAndAudio, audioOnly, accessibility,
      inputMonitoring, notifications;
};

struct Read {
  std::string mic;
  bool accessibility = false;
  std::string input;
  Names names;
  bool otherCopy = false;
  std::string copy;
  bool canReset = false;
};

nlohmann::ordered_json to_json(const MicCheck& m);
nlohmann::ordered_json to_json(const Names& n);
nlohmann::ordered_json to_json(const Read& r);

// The Linux answers.
nlohmann::ordered_json mic_check();   // null
nlohmann::ordered_json mic_switch();  // null
nlohmann::ordered_json fix();         // "failed"
// null for every key: a settings address would name a pane Linux lacks.
nlohmann::ordered_json open();
nlohmann::ordered_json read();  // null

}  // namespace permissions
