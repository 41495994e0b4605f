// The real program's accessible tree, read over AT-SPI by tests/e2e/atspi.py
// as a screen reader reads it. Needs NUPI_SOURCE_DIR and a desktop with its
// accessibility bus (with-desktop).
#pragma once

#include <sys/types.h>

#include <string>

#include <test_support/run.hpp>

#include "control_client.hpp"

namespace e2e {

using shell::testing::Json;

inline std::string atspi_command(const std::string& what, pid_t pid) {
  return "timeout 60 /usr/bin/python3 '" + std::string(NUPI_SOURCE_DIR) + "/tests/e2e/atspi.py' " + what + " " +
         std::to_string(pid);
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Every object of the program's applications: role, name, depth, showing, actions.
inline Json a11y_tree(pid_t pid) {
  const auto r = test_support::run_shell(atspi_command("tree", pid) + " 2>/dev/null");
  Json j = Json::parse(r.out, nullptr, false);
  return j.is_array() ? j : Json::array();
}

// The showing objects named `name` (of `role` unless empty).
inline int a11y_count(const Json& tree, const std::string& name, const std::string& role = "") {
  int n = 0;
  for (const auto& o : tree)
    if (o.value("name", "") == name && o.value("showing", false) && (role.empty() || o.value("role", "") == role)) ++n;
  return n;
}

// The showing objects whose name holds `part` (of `role` unless empty).
inline int a11y_count_holding(const Json& tree, const std::string& part, const std::string& role = "") {
  int n = 0;
  for (const auto& o : tree)
    if (o.value("name", "").find(part) != std::string::npos && o.value("showing", false) &&
        (role.empty() || o.value("role", "") == role))
      ++n;
  return n;
}

// Does the first action of the showing object named `name`, as a screen
// reader's user does.
inline bool a11y_press(pid_t pid, const std::string& name, const std::string& role = "") {
  std::string cmd = atspi_command("press", pid) + " " + shell_quote(name);
  if (!role.empty()) cmd += " " + shell_quote(role);
  return test_support::run_shell(cmd + " 2>&1").code == 0;
}

// The names and roles of the showing objects, one per line, for failure texts.
inline std::string a11y_text(const Json& tree) {
  std::string out;
  for (const auto& o : tree)
    if (o.value("showing", false) && !o.value("name", "").empty())
      out += std::string(2 * o.value("depth", 0), ' ') + o.value("role", "") + " \"" + o.value("name", "") + "\"\n";
  return out;
}

}  // namespace e2e
