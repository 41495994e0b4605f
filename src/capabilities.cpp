/*
 * Decides which window may call which plug-in command and with what limits on the URLs it passes.
 * A fixed table of manifests names the commands and permissions. Each capability ties permission
 * references to window patterns; Authority::add() expands the references against the manifests
 * into a grant table keyed by full call name, such as "plugin:window|title", plus numbered command
 * scopes and one global scope per plug-in. decide() then looks a call up in that table and hands
 * back the scopes that apply, which url_allowed() tests against a concrete URL. Additions take the
 * mutex exclusively and lookups share it, so capabilities can be added while calls are being
 * decided.
 */
#include "capabilities.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config.hpp"

namespace nupi::acl {
namespace {

// Only permission ids are dashed: "start_capture" gives "allow-start-capture", while the
// permission's command list keeps the underscores, because the grant table is keyed by the command
// as it is called.
std::string dashed(std::string_view command) {
  std::string s(command);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// A manifest whose every command has an allow- and a deny- permission.
Manifest commands_manifest(std::string name, std::vector<std::string> commands,
                           std::vector<std::string> default_commands) {
  Manifest m;
  m.name = std::move(name);
  for (const auto& c : commands) {
    m.permissions.push_back({"allow-" + dashed(c), {c}, {}, std::nullopt});
    m.permissions.push_back({"deny-" + dashed(c), {}, {c}, std::nullopt});
  }
  // Default members are bare ids without a manifest name; expand() puts the name in front. A
  // command listed here must also be in `commands`, or expanding the default set fails with "not
  // found".
  for (const auto& c : default_commands) m.default_set.push_back("allow-" + dashed(c));
  return m;
}

std::vector<Manifest> build_manifests() {
  std::vector<Manifest> out;

  // The default set below holds all of these except audio_session_processes, which a capability
  // has to name by its own permission, as built_in() does for the main window.
  const std::vector<std::string> capture = {
      "all_day_ack",   "all_day_live",    "all_day_status",   "audio_session_processes",
      "capture_status", "choose_device",  "list_devices",     "list_sources",
      "live_assist",   "mic_levels",      "orphan_recordings", "pause_capture",
      "resume_capture", "set_capture_limit", "start_all_day", "start_capture",
      "stop_all_day",  "stop_capture"};
  out.push_back(commands_manifest(
      "capture", capture,
      {"start_capture", "live_assist", "stop_capture", "pause_capture", "resume_capture", "capture_status",
       "list_sources", "list_devices", "choose_device", "mic_levels", "orphan_recordings", "set_capture_limit",
       "start_all_day", "stop_all_day", "all_day_live", "all_day_status", "all_day_ack"}));

  // This manifest has no commands of its own. Its default set points at the default sets of nine
  // other manifests, so the single reference "core:default" grants them all. The members are full
  // references with a colon, which expand() uses as they stand.
  Manifest core;
  core.name = "core";
  core.default_set = {"core:path:default", "core:event:default",     "core:window:default",
                      "core:webview:default", "core:app:default",   "core:image:default",
                      "core:resources:default", "core:menu:default", "core:tray:default"};
  out.push_back(core);

  const std::vector<std::string> app = {"bundle_type",    "identifier", "name",
                                        "register_listener", "remove_listener",
                                        "supports_multiple_windows", "version", "shell_version"};
  out.push_back(commands_manifest("core:app", app, app));

  out.push_back(commands_manifest("core:event", {"emit", "emit_to", "listen", "unlisten"},
                                  {"listen", "unlisten", "emit", "emit_to"}));

  const std::vector<std::string> image = {"from_bytes", "from_path", "new", "rgba", "size"};
  out.push_back(commands_manifest("core:image", image, image));

  const std::vector<std::string> menu = {
      "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
      "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
      "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
      "set_checked", "set_enabled", "set_icon", "set_text", "text"};
  out.push_back(commands_manifest("core:menu", menu, menu));

  const std::vector<std::string> path = {"basename", "dirname", "extname", "is_absolute",
                                         "join", "normalize", "resolve", "resolve_directory"};
  out.push_back(commands_manifest("core:path", path, path));

  out.push_back(commands_manifest("core:resources", {"close"}, {"close"}));

  const std::vector<std::string> tray = {
      "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible"};
  out.push_back(commands_manifest("core:tray", tray, tray));

  const std::vector<std::string> webview = {"get_all_webviews", "internal_toggle_devtools",
                                            "webview_position", "webview_size"};
  out.push_back(commands_manifest("core:webview", webview, webview));

  const std::vector<std::string> window_default = {
      "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
      "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
      "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
      "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
      "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
      "title"};
  // The two commands added here exist but stay outside the default set, so "core:window:default"
  // does not grant them. A capability must ask for them by name.
  auto window_all = window_default;
  window_all.push_back("request_user_attention");
  window_all.push_back("start_dragging");
  out.push_back(commands_manifest("core:window", window_all, window_default));

  out.push_back(commands_manifest("dialog", {"ask", "confirm", "message", "open", "save"},
                                  {"message", "save", "open", "ask"}));

  // The default set passed is empty because it is written out by hand below, after a permission
  // that isn't derived from a command has been added.
  Manifest opener = commands_manifest("opener", {"open_path", "open_url", "reveal_item_in_dir"}, {});
  Scope urls;
  for (const char* u : {"mailto:*", "tel:*", "http://*", "https://*"}) urls.allow.push_back({{"url", u}});
  // With no commands on either side, this permission contributes only its scope. expand() turns
  // that into a global scope for the whole plug-in instead of a grant.
  opener.permissions.push_back({"allow-default-urls", {}, {}, urls});
  opener.default_set = {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"};
  out.push_back(opener);

  const std::vector<std::string> updater = {"check", "download", "install", "download_and_install"};
  out.push_back(commands_manifest("updater", updater, updater));

  const std::vector<std::string> state = {"filename", "restore_state", "save_window_state"};
  out.push_back(commands_manifest("window-state", state, state));
  return out;
}

// "core:window" is called as "plugin:window|…", the others by their name.
std::string call_prefix(std::string_view manifest) {
  std::string_view p = manifest;
  // Stripping "core:" makes "core:window" and "window" map to the same prefix, so manifest names
  // must stay distinct after the strip, or their commands would share keys.
  if (p.starts_with("core:")) p.remove_prefix(5);
  return fmt::format("plugin:{}|", p);
}

// The pointer refers into the static list of manifests(), which is never altered after it is
// built, so it stays valid. Null means that no manifest has exactly this name.
const Manifest* manifest_named(std::string_view name) {
  for (const auto& m : manifests())
    if (m.name == name) return &m;
  return nullptr;
}

}  // namespace

// Tells a known command from an unknown one, whoever holds it. decide() uses it to choose between
// "not allowed" and "not found".
bool Manifest::has_command(std::string_view command) const {
  for (const auto& p : permissions)
    if (std::find(p.allow.begin(), p.allow.end(), command) != p.allow.end() ||
        std::find(p.deny.begin(), p.deny.end(), command) != p.deny.end())
      return true;
  return false;
}

// Built on the first call; the language makes the initialization of a local static safe between
// threads, so no lock is needed here.
const std::vector<Manifest>& manifests() {
  static const std::vector<Manifest> all = build_manifests();
  return all;
}

// Matches the whole text, where a star stands for any run of characters, the empty one included,
// and there is no escape for a literal star. With "*ab" and "aab", the first try matches "a" and
// fails on the second "a"; the star then swallows one character and "ab" matches the rest.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with one back-track point per star.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // The star is tested before the literal comparison, so a star in the pattern is a wildcard
    // even when the text has a star at that place. It first matches nothing; `mark` remembers
    // where its run begins.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Let the latest star take one more character and retry the pattern just after it. Earlier
      // stars need no second try, since the latest one can absorb whatever they would have.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here, so the pattern matches only if nothing but stars was left of it.
  return p == pattern.size();
}

// The global scope and the command scopes are pooled: one allow match in any of them is enough,
// and one deny match in any of them overrides it. With no scopes at all the answer is no.
// "tel:123" passes through the opener's global "tel:*" even if a command scope lists only another
// URL.
bool url_allowed(const Decision& d, std::string_view url) {
  auto matches = [&](const std::vector<ScopeValue>& values) {
    for (const auto& v : values) {
      auto it = v.find("url");
      if (it != v.end() && glob_match(it->second, url)) return true;
    }
    return false;
  };
  bool allowed = false, denied = false;
  auto look = [&](const Scope& s) {
    allowed = allowed || matches(s.allow);
    denied = denied || matches(s.deny);
  };
  if (d.global) look(*d.global);
  for (const auto& s : d.command_scopes) look(s);
  return allowed && !denied;
}

// Written in the form add_capability() reads, which ignores the description. built_in() does not
// include it, so until it is added the updater commands are known to a manifest but refused to
// every window.
const std::string_view DIRECT_UPDATER = R"({
  "identifier": "direct-updater",
  "description": "The directly distributed copy updates itself, while the store copy has no updater because the store updates it, so only the direct build grants this capability at launch.",
  "windows": [
    "main"
  ],
  "permissions": [
    "updater:default"
  ]
})";

// A capability: windows, and permission references with an optional inline
// scope (which becomes a command scope of the grants it yields).
struct Authority::Capability {
  struct Ref {
    std::string id;
    std::optional<Scope> scope;
  };
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<Ref> permissions;
};

namespace {

// Filled by one top-level expand() and its recursion. add() uses a fresh one for each reference,
// so that an inline scope attaches only to the commands of its own reference. After an error it
// may be partly filled and is dropped.
struct Resolved {
  std::vector<std::pair<std::string, std::string>> commands;  // (manifest, command)
  std::vector<std::pair<std::string, Scope>> globals;         // (manifest, scope)
};

// Expands "plugin:identifier" (a permission or a set) into commands.
std::expected<void, std::string> expand(std::string_view ref, Resolved& out, std::set<std::string>& seen,
                                        int depth = 0) {
  // The outermost reference has depth 0. "core:default" to "core:window:default" to
  // "core:window:allow-title" reaches only depth 2.
  if (depth > 8) return std::unexpected(fmt::format("permission {} nests too deep", ref));
  // A reference already visited counts as success and adds nothing, which removes duplicates and
  // also ends a cycle between sets.
  if (!seen.insert(std::string(ref)).second) return {};
  // The last colon splits the reference, since manifest names may contain one:
  // "core:window:default" gives "core:window" and "default".
  const auto colon = ref.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(fmt::format("permission {} not found", ref));
  const auto mname = ref.substr(0, colon);
  const auto id = ref.substr(colon + 1);
  const Manifest* m = manifest_named(mname);
  if (!m) {
    // "core:window:default" names the set "default" of manifest "core:window";
    // "core:default" names the set of "core".
    return std::unexpected(fmt::format("permission {} not found", ref));
  }
  if (id == "default") {
    for (const auto& member : m->default_set) {
      // A member without a colon belongs to this manifest: "allow-title" in "core:window" becomes
      // "core:window:allow-title". One with a colon may lead to another manifest.
      const std::string full = member.find(':') == std::string::npos ? fmt::format("{}:{}", m->name, member) : member;
      if (auto r = expand(full, out, seen, depth + 1); !r) return r;
    }
    return {};
  }
  for (const auto& s : m->sets) {
    if (s.id != id) continue;
    for (const auto& member : s.permissions)
      if (auto r = expand(fmt::format("{}:{}", m->name, member), out, seen, depth + 1); !r) return r;
    return {};
  }
  for (const auto& p : m->permissions) {
    if (p.id != id) continue;
    for (const auto& c : p.allow) out.commands.emplace_back(m->name, c);
    // A scope becomes global only when its permission names no command.
    if (p.scope && p.allow.empty() && p.deny.empty()) out.globals.emplace_back(m->name, *p.scope);
    return {};
  }
  return std::unexpected(fmt::format("permission {} not found", ref));
}

// Reads the optional "allow" and "deny" lists and ignores other keys, so the whole permission
// object can be passed in. A missing list is left empty; one malformed value rejects the scope as
// a whole.
std::expected<Scope, std::string> scope_of(const nlohmann::json& j) {
  Scope s;
  for (const char* side : {"allow", "deny"}) {
    auto it = j.find(side);
    if (it == j.end()) continue;
    if (!it->is_array()) return std::unexpected(fmt::format("scope {} must be a list", side));
    for (const auto& v : *it) {
      if (!v.is_object()) return std::unexpected("a scope value must be an object");
      ScopeValue sv;
      for (const auto& [k, val] : v.items()) {
        if (!val.is_string()) return std::unexpected("a scope value must hold texts");
        sv[k] = val.get<std::string>();
      }
      (std::string_view(side) == "allow" ? s.allow : s.deny).push_back(std::move(sv));
    }
  }
  return s;
}

}  // namespace

std::expected<void, std::string> Authority::add(const Capability& cap) {
  // Resolve everything first, so a failing capability adds nothing.
  struct Pending {
    std::string key;
    Grant grant;
  };
  // The three collections hold the outcome until every reference has resolved. Each error return
  // comes before the first change to the members.
  std::vector<Pending> pending;
  std::vector<std::pair<std::string, Scope>> globals;
  std::vector<Scope> new_scopes;
  // Held from the duplicate check to the end: the scope numbers worked out below depend on
  // scopes_.size() not changing before the new scopes are appended.
  std::unique_lock lock(mu_);
  if (std::find(capabilities_.begin(), capabilities_.end(), cap.identifier) != capabilities_.end())
    return std::unexpected(fmt::format("capability {} already exists", cap.identifier));
  for (const auto& ref : cap.permissions) {
    Resolved r;
    std::set<std::string> seen;
    if (auto e = expand(ref.id, r, seen); !e) return e;
    std::optional<std::size_t> scope_id;
    if (ref.scope) {
      new_scopes.push_back(*ref.scope);
      // Scope numbers start at 1. With two scopes stored, the first new one gets 2 + 1 = 3 and
      // lands at index 2, which is why readers subtract one.
      scope_id = scopes_.size() + new_scopes.size();
    }
    for (const auto& [m, c] : r.commands)
      for (const auto& w : cap.windows) pending.push_back({call_prefix(m) + c, Grant{w, scope_id}});
    for (auto& g : r.globals) globals.push_back(std::move(g));
  }
  // Appended in the order they were numbered; any other order would bind grants to the wrong
  // scopes.
  for (auto& s : new_scopes) scopes_.push_back(std::move(s));
  for (auto& p : pending) table_[p.key].push_back(std::move(p.grant));
  for (auto& [m, s] : globals) {
    // Cuts the bare plug-in name out of the prefix: "plugin:opener|" has 14 characters, so 6 are
    // taken from position 7, giving "opener". decide() cuts the same part out of the call's key,
    // so both must agree.
    const std::string plugin = call_prefix(m).substr(7, call_prefix(m).size() - 8);
    // Kept per plug-in with no window recorded, and merged without repeats when several
    // capabilities bring the same values.
    auto& g = global_[plugin];
    for (auto& v : s.allow)
      if (std::find(g.allow.begin(), g.allow.end(), v) == g.allow.end()) g.allow.push_back(v);
    for (auto& v : s.deny)
      if (std::find(g.deny.begin(), g.deny.end(), v) == g.deny.end()) g.deny.push_back(v);
  }
  capabilities_.push_back(cap.identifier);
  return {};
}

// Throws std::logic_error if a capability written here names a permission the manifests lack, so a
// change to a manifest that breaks one shows up at the first call.
std::shared_ptr<Authority> Authority::built_in() {
  auto a = std::make_shared<Authority>();
  const std::vector<std::string> common = {"captions", "call-card", "main", "helper-*", "pill"};
  Capability every{"default", common, {{"core:default", std::nullopt}}};
  // The main window already gets these events through "core:default" above. The second grant is
  // one more entry under the same keys and changes no decision.
  Capability main_events{"main-events", {"main"}, {{"core:event:default", std::nullopt}}};
  Scope assistant;
  assistant.allow.push_back({{"url", std::string(config::ASSISTANT_LINK)}});
  Capability main{"main",
                  {"main"},
                  {{"capture:default", std::nullopt},
                   {"capture:allow-audio-session-processes", std::nullopt},
                   {"opener:default", std::nullopt},
                   {"opener:allow-open-url", assistant},
                   {"core:window:allow-request-user-attention", std::nullopt},
                   {"core:window:allow-start-dragging", std::nullopt}}};
  for (const auto* cap : {&every, &main_events, &main}) {
    if (auto r = a->add(*cap); !r) throw std::logic_error("built-in capability does not resolve: " + r.error());
  }
  return a;
}

std::expected<void, std::string> Authority::add_capability(std::string_view json_text) {
  // Exceptions are turned off, so malformed text comes back as a discarded value and is reported
  // like any other wrong input.
  nlohmann::json j = nlohmann::json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected("a capability must be a JSON object");
  Capability cap;
  auto id = j.find("identifier");
  if (id == j.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
    return std::unexpected("a capability needs an identifier");
  cap.identifier = id->get<std::string>();
  auto windows = j.find("windows");
  if (windows == j.end() || !windows->is_array() || windows->empty())
    return std::unexpected(fmt::format("capability {} names no windows", cap.identifier));
  for (const auto& w : *windows) {
    if (!w.is_string()) return std::unexpected(fmt::format("capability {} has a window that is not a text", cap.identifier));
    cap.windows.push_back(w.get<std::string>());
  }
  auto perms = j.find("permissions");
  if (perms == j.end() || !perms->is_array())
    return std::unexpected(fmt::format("capability {} lists no permissions", cap.identifier));
  for (const auto& p : *perms) {
    if (p.is_string()) {
      cap.permissions.push_back({p.get<std::string>(), std::nullopt});
    } else if (p.is_object() && p.contains("identifier") && p["identifier"].is_string()) {
      // An object with neither list still yields a scope, though an empty one, and it is numbered
      // and stored like the others.
      auto s = scope_of(p);
      if (!s) return std::unexpected(s.error());
      cap.permissions.push_back({p["identifier"].get<std::string>(), *s});
    } else {
      return std::unexpected(fmt::format("capability {} has a malformed permission", cap.identifier));
    }
  }
  return add(cap);
}

// Returns the scopes to apply when the call is granted, otherwise the text of the refusal. `key`
// is the full call name, `window` the caller's label, matched against the window pattern of each
// grant.
std::expected<Decision, std::string> Authority::decide(std::string_view key, std::string_view window,
                                                       bool local) const {
  // Commands outside the plug-ins are not governed by this table: they pass with an empty
  // decision.
  if (!key.starts_with("plugin:")) return Decision{};
  std::shared_lock lock(mu_);
  auto it = table_.find(key);
  if (it == table_.end()) {
    // Known to a manifest but granted to nobody: refused; else unknown.
    const auto bar = key.find('|');
    if (bar != std::string_view::npos) {
      // With only the built-in capabilities, "plugin:dialog|ask" ends as "not allowed", because
      // the dialog manifest has it, while a name that no manifest lists ends as "not found".
      const auto plugin = key.substr(7, bar - 7);
      const auto command = key.substr(bar + 1);
      for (const auto& m : manifests())
        if (call_prefix(m.name) == fmt::format("plugin:{}|", plugin) && m.has_command(command))
          return std::unexpected(not_allowed(key));
    }
    return std::unexpected(not_found(key));
  }
  Decision d;
  bool any = false;
  for (const auto& g : it->second) {
    // A call that is not local matches no grant, so a plug-in command present in the table is
    // refused to it. All matching grants are visited, not just the first, because each may bring
    // its own scope.
    if (!local || !glob_match(g.window, window)) continue;
    any = true;
    if (g.scope && *g.scope >= 1 && *g.scope <= scopes_.size()) d.command_scopes.push_back(scopes_[*g.scope - 1]);
  }
  if (!any) return std::unexpected(not_allowed(key));
  // The bar is certain to be there: the key was found in the table, and add() builds every key
  // with call_prefix().
  const auto bar = key.find('|');
  if (auto gs = global_.find(key.substr(7, bar - 7)); gs != global_.end()) d.global = gs->second;
  return d;
}

// A copy taken under the lock; capabilities added later do not show in it.
std::map<std::string, std::vector<Grant>> Authority::grants() const {
  std::shared_lock lock(mu_);
  return {table_.begin(), table_.end()};
}

// Takes the name as it stands in a call, so "window" rather than "core:window".
std::optional<Scope> Authority::global_scope(std::string_view plugin) const {
  std::shared_lock lock(mu_);
  if (auto it = global_.find(plugin); it != global_.end()) return it->second;
  return std::nullopt;
}

// Takes the number stored in a grant, counted from 1; zero or a number past the end gives nothing.
std::optional<Scope> Authority::scope(std::size_t index) const {
  std::shared_lock lock(mu_);
  if (index < 1 || index > scopes_.size()) return std::nullopt;
  return scopes_[index - 1];
}

std::string Authority::not_found(std::string_view key) { return fmt::format("Command {} not found", key); }
std::string Authority::not_allowed(std::string_view key) {
  return fmt::format("Command {} not allowed by ACL", key);
}

}  // namespace nupi::acl
