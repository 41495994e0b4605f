/*
 * Turns the permission records into JSON objects and answers the permission commands with
 * constants; the commands do not build or read the records.
 */
#include "linux/permissions.hpp"

namespace permissions {
namespace {

// An unset text becomes null rather than a missing key, while an empty one stays "".
nlohmann::ordered_json text_or_null(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const MicCheck& m) {
  // Each inner pair starts with a string, so the list becomes an object, its keys in the order
  // written. The field is named switch_ because switch is a C++ keyword.
  return {{"switch", text_or_null(m.switch_)}, {"listened", m.listened}, {"device", m.device},
          {"muted", m.muted},                  {"opened", m.opened},     {"sound", m.sound}};
}

nlohmann::ordered_json to_json(const Names& n) {
  return {{"settings", text_or_null(n.settings)},
          {"privacy", text_or_null(n.privacy)},
          {"microphone", text_or_null(n.microphone)},
          {"screenAndAudio", text_or_null(n.screenAndAudio)},
          {"audioOnly", text_or_null(n.audioOnly)},
          {"accessibility", text_or_null(n.accessibility)},
          {"inputMonitoring", text_or_null(n.inputMonitoring)},
          {"notifications", text_or_null(n.notifications)}};
}

nlohmann::ordered_json to_json(const Read& r) {
  // The names go in as a nested object through their own overload.
  return {{"mic", r.mic},         {"accessibility", r.accessibility}, {"input", r.input},
          {"names", to_json(r.names)}, {"otherCopy", r.otherCopy}, {"copy", r.copy},
          {"canReset", r.canReset}};
}

nlohmann::ordered_json mic_check() { return nullptr; }
nlohmann::ordered_json mic_switch() { return nullptr; }
nlohmann::ordered_json fix() { return "failed"; }
nlohmann::ordered_json open() { return nullptr; }
nlohmann::ordered_json read() { return nullptr; }

}  // namespace permissions
