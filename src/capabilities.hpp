// Which window may call which plug-in command: the plug-ins' permission
// manifests, the capabilities resolved into grants, their scopes, and the
// capability added at run time.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nupi::acl {

// One allowed or denied value of a scope, e.g. {url: "https://*"}.
using ScopeValue = std::map<std::string, std::string>;

struct Scope {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
  bool operator==(const Scope&) const = default;
};

struct Permission {
  std::string id;
  std::vector<std::string> allow;  // commands
  std::vector<std::string> deny;
  std::optional<Scope> scope;
};

struct PermissionSet {
  std::string id;
  std::vector<std::string> permissions;
};

struct Manifest {
  std::string name;                  // "capture", "core:window" …
  std::vector<std::string> default_set;
  std::vector<Permission> permissions;
  std::vector<PermissionSet> sets;
  bool has_command(std::string_view command) const;
};

// Every manifest, in a fixed order.
const std::vector<Manifest>& manifests();

// One grant: a window label pattern, pages from the compiled-in set only, and
// an optional command scope (an index into Authority::scope).
struct Grant {
  std::string window;
  std::optional<std::size_t> scope;
  bool operator==(const Grant&) const = default;
};

// What an allowed call is handed: the command scopes of the matching grants
// and the plug-in's global scope.
struct Decision {
  std::vector<Scope> command_scopes;
  std::optional<Scope> global;
};

// "*" matches any run of characters, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

// Whether a scope decision lets the opener open this address: an allowed
// value's "url" matches and no denied value's does.
bool url_allowed(const Decision& d, std::string_view url);

// The capability set-up adds: JSON, indented by two spaces.
extern const std::string_view DIRECT_UPDATER;

class Authority {
 public:
  // The build-time capabilities, resolved.
  static std::shared_ptr<Authority> built_in();

  // For a "plugin:<name>|<command>" key and the calling window: the scopes,
  // or the refusal text. `local` is false for a window showing a remote page.
  // Names without "plugin:" are app commands and always pass.
  std::expected<Decision, std::string> decide(std::string_view key, std::string_view window,
                                              bool local = true) const;

  // Adds a capability document; its grants join the table.
  std::expected<void, std::string> add_capability(std::string_view json_text);

  // The resolved table, for inspection.
  std::map<std::string, std::vector<Grant>> grants() const;
  std::optional<Scope> global_scope(std::string_view plugin) const;
  std::optional<Scope> scope(std::size_t index) const;

  static std::string not_found(std::string_view key);
  static std::string not_allowed(std::string_view key);

  struct Capability;

 private:
  std::expected<void, std::string> add(const Capability& cap);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<Grant>, std::less<>> table_;
  std::map<std::string, Scope, std::less<>> global_;  // by plug-in ("opener")
  std::vector<Scope> scopes_;                          // command scopes, 1-based ids
  std::vector<std::string> capabilities_;
};

}  // namespace nupi::acl
