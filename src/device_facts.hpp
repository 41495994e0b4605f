// Facts about this desktop that the pages receive, and the page globals that
// carry them.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "session/session.hpp"
#include "window_environment.hpp"

namespace linux_input {

// The processor this program is built for.
#if defined(__x86_64__)
inline constexpr std::string_view CHIP = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view CHIP = "aarch64";
#else
inline constexpr std::string_view CHIP = "unknown";
#endif

struct Context {
  std::string linux_session;
  std::string linux_desktop;
  std::string input_backend;
  std::string chip;
  bool operator==(const Context&) const = default;
};

// XDG_CURRENT_DESKTOP kept to ASCII letters, digits and ":", at most 80;
// empty when it is not valid UTF-8.
std::string desktop_name(std::string_view raw);

// The session type from login1's answer (nothing when there was no session
// or no type) and the environment: "wayland", "x11" or "unknown".
std::string session_type_from(const std::optional<std::string>& login1_type, const EnvGet& get);

// Where the login1 session's type comes from; with none set the
// environment decides.
void set_login1_type_source(std::function<std::optional<std::string>()> source);
// Makes this user's login1 session (current_session's kind) that source.
// Called before anything asks session_type.
void use_login1_session_type();

// This process's login1 session, resolved once and shared; none when login1
// knows none. A confirmation that is not a plain yes forgets it.
std::shared_ptr<const session::Session> current_session();
// Whether the desktop user's session is active, unlocked, local and theirs.
std::expected<bool, std::string> confirmed_unlocked();
// Makes sure the AT-SPI accessibility bus is on; writes only when it is off.
std::expected<void, std::string> accessibility();

// Computed once per process.
const std::string& session_type();

Context context_from(std::string session_type, const EnvGet& get);
Context linux_input_context();
// The record with its keys in field order.
nlohmann::ordered_json to_json(const Context& c);
// The record as a map of texts (keys sorted).
std::map<std::string, std::string> device_facts();

}  // namespace linux_input

namespace device {

inline constexpr std::string_view GLOBAL = "__NUPI_DEVICE__";
inline constexpr std::string_view PLUGIN = "nupidevice";

// The facts object: cpu_arch plus the Linux facts (which win), as compact
// JSON with keys in byte order; "{}" if it cannot be written.
std::string facts_json(const std::map<std::string, std::string>& linux_facts);
// "window.__NUPI_DEVICE__ = " + facts + ";"
std::string init_script(const std::map<std::string, std::string>& linux_facts);

}  // namespace device

namespace flavour {

inline constexpr std::string_view PLUGIN = "flavour";
inline constexpr std::string_view DISTRIBUTION = "direct";
// Defines window.__NUPI_DISTRIBUTION__ read-only.
std::string init_script();

}  // namespace flavour
