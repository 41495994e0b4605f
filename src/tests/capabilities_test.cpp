/*
 * Checks which windows may call which plugin commands, starting in each authority test from a
 * fresh built-in authority. Most checks go through decide, whose refusals are compared word for
 * word, while others look at the resolved grants table directly. The updater tests add a
 * capability at run time and make sure that it reaches the main window alone, and that a rejected
 * one changes nothing. The last tests cover the URL scopes carried by a decision and the wildcard
 * matcher.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capabilities.hpp"
#include "config.hpp"

namespace {

using nupi::acl::Authority;

// Folds a decision into one string, so that a table row can expect either "allowed" or the exact
// refusal. `local` is false for a window that shows a remote page.
std::string verdict(const Authority& a, std::string_view key, std::string_view window, bool local = true) {
  auto d = a.decide(key, window, local);
  return d ? "allowed" : d.error();
}

TEST(Capabilities, WindowGates) {
  auto a = Authority::built_in();
  const std::string refused = "Command plugin:capture|start_capture not allowed by ACL";
  // The rows separate two refusals: "not allowed" for a known command without a grant for the
  // window, and "not found" for an unknown plugin or command, including one that differs only in
  // case, such as Start_capture. The window "helper-" is allowed because the star in "helper-*"
  // may stand for nothing, while "helper" lacks the dash and is refused.
  const struct {
    const char* key;
    const char* window;
    std::string want;
  } cases[] = {
      {"plugin:capture|start_capture", "pill", refused},
      {"plugin:capture|start_capture", "main", "allowed"},
      {"plugin:capture|start_capture", "captions", refused},
      {"plugin:capture|audio_session_processes", "main", "allowed"},
      {"plugin:capture|audio_session_processes", "pill", "Command plugin:capture|audio_session_processes not allowed by ACL"},
      {"plugin:event|listen", "helper-mic", "allowed"},
      {"plugin:event|listen", "helper-", "allowed"},
      {"plugin:event|listen", "helper", "Command plugin:event|listen not allowed by ACL"},
      {"plugin:event|listen", "pill-guide-bottom", "Command plugin:event|listen not allowed by ACL"},
      {"plugin:event|emit", "call-card", "allowed"},
      {"plugin:window|start_dragging", "main", "allowed"},
      {"plugin:window|start_dragging", "pill", "Command plugin:window|start_dragging not allowed by ACL"},
      {"plugin:window|inner_size", "pill", "allowed"},
      {"plugin:app|version", "captions", "allowed"},
      {"plugin:opener|open_url", "captions", "Command plugin:opener|open_url not allowed by ACL"},
      {"plugin:opener|open_path", "main", "Command plugin:opener|open_path not allowed by ACL"},
      {"plugin:dialog|message", "main", "Command plugin:dialog|message not allowed by ACL"},
      {"plugin:dialog|confirm", "pill", "Command plugin:dialog|confirm not allowed by ACL"},
      {"plugin:capture|Start_capture", "main", "Command plugin:capture|Start_capture not found"},
      {"plugin:capture|nothing", "main", "Command plugin:capture|nothing not found"},
      {"plugin:nothing|listen", "main", "Command plugin:nothing|listen not found"},
      {"show_window", "pill-guide-top", "allowed"},  // app commands are not gated here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " from " + c.window);
    EXPECT_EQ(verdict(*a, c.key, c.window), c.want);
  }
  // A window showing a remote page matches no grant.
  EXPECT_EQ(verdict(*a, "plugin:capture|start_capture", "main", false), refused);
}

TEST(Capabilities, UpdaterOnlyAfterTheRuntimeCapability) {
  auto a = Authority::built_in();
  const char* cmds[] = {"check", "download", "install", "download_and_install"};
  for (const char* c : cmds) {
    const std::string key = std::string("plugin:updater|") + c;
    // The commands are known from the start, so the refusal is "not allowed" and not "not found".
    EXPECT_EQ(verdict(*a, key, "main"), "Command " + key + " not allowed by ACL");
  }
  ASSERT_TRUE(a->add_capability(nupi::acl::DIRECT_UPDATER).has_value());
  for (const char* c : cmds) {
    const std::string key = std::string("plugin:updater|") + c;
    EXPECT_EQ(verdict(*a, key, "main"), "allowed");
    // The new capability names the main window only, so the pill stays refused.
    EXPECT_EQ(verdict(*a, key, "pill"), "Command " + key + " not allowed by ACL");
  }
  // Added once only.
  EXPECT_FALSE(a->add_capability(nupi::acl::DIRECT_UPDATER).has_value());
  // The refused second addition must not leave a duplicate grant behind.
  EXPECT_EQ(a->grants().at("plugin:updater|check").size(), 1u);
}

TEST(Capabilities, RuntimeCapabilityText) {
  // The ordered variant keeps the keys as written; the plain json type would sort them, and both
  // the key order and the dump below would then differ.
  const auto j = nlohmann::ordered_json::parse(nupi::acl::DIRECT_UPDATER);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"identifier", "description", "windows", "permissions"}));
  EXPECT_EQ(j["identifier"], "direct-updater");
  EXPECT_EQ(j["windows"], nlohmann::ordered_json::array({"main"}));
  EXPECT_EQ(j["permissions"], nlohmann::ordered_json::array({"updater:default"}));
  EXPECT_EQ(j.dump(2), nupi::acl::DIRECT_UPDATER);  // indented by two spaces
}

TEST(Capabilities, MalformedCapabilitiesAddNothing) {
  auto a = Authority::built_in();
  // A copy taken before the bad capabilities, compared with the table after all of them have been
  // tried.
  const auto before = a->grants();
  // The row with "updater:default" ahead of "updater:allow-nothing" matters most: its first
  // permission is valid, so adding grants one by one before checking the rest would leave some
  // behind. The last row reuses the identifier of a built-in capability.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"not json", "a capability must be a JSON object"},
      {"[]", "a capability must be a JSON object"},
      {R"({"windows":["main"],"permissions":[]})", "a capability needs an identifier"},
      {R"({"identifier":"x","windows":[],"permissions":[]})", "capability x names no windows"},
      {R"({"identifier":"x","windows":["main"]})", "capability x lists no permissions"},
      {R"({"identifier":"x","windows":["pill"],"permissions":["updater:default","updater:allow-nothing"]})",
       "permission updater:allow-nothing not found"},
      {R"({"identifier":"x","windows":["pill"],"permissions":["nothing:default"]})", "permission nothing:default not found"},
      {R"({"identifier":"default","windows":["pill"],"permissions":["updater:default"]})",
       "capability default already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = a->add_capability(c.text);
    // Stops before error() is read, which a successful result would not have.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(a->grants(), before);
}

TEST(Capabilities, ResolvedTable) {
  auto a = Authority::built_in();
  const auto g = a->grants();
  // An exact total, so a command gained or lost anywhere in the built-in grants fails here and the
  // number has to be updated on purpose.
  EXPECT_EQ(g.size(), 114u);
  using nupi::acl::Grant;
  const std::vector<Grant> five = {{"captions", {}}, {"call-card", {}}, {"main", {}}, {"helper-*", {}}, {"pill", {}}};
  // The main window appears twice because grants are kept one by one and not merged; the
  // comparison also fixes their order.
  const std::vector<Grant> six = {{"captions", {}}, {"call-card", {}}, {"main", {}},
                                  {"helper-*", {}}, {"pill", {}},      {"main", {}}};
  for (const char* k : {"plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten"})
    EXPECT_EQ(g.at(k), six) << k;
  EXPECT_EQ(g.at("plugin:menu|popup"), five);
  EXPECT_EQ(g.at("plugin:app|shell_version"), five);
  // Two grants for the same window that differ in their second field, so this command doesn't
  // count as main-only below.
  EXPECT_EQ(g.at("plugin:opener|open_url"), (std::vector<Grant>{{"main", {}}, {"main", 1}}));
  EXPECT_EQ(g.at("plugin:opener|reveal_item_in_dir"), (std::vector<Grant>{{"main", {}}}));
  EXPECT_FALSE(g.contains("plugin:opener|open_path"));
  EXPECT_FALSE(g.contains("plugin:capture|nothing"));
  int capture = 0, main_only = 0;
  for (const auto& [k, v] : g) {
    if (k.starts_with("plugin:capture|")) ++capture;
    // Counts the commands whose whole list is one plain grant for main; a second grant, even for
    // main again, rules a command out.
    if (v == std::vector<Grant>{{"main", {}}}) ++main_only;
    EXPECT_FALSE(k.find('|') == std::string::npos) << k;
  }
  EXPECT_EQ(capture, 18);
  EXPECT_EQ(main_only, 18 + 1 + 2);  // capture, reveal, the two window commands
  // The manifests' allow/deny pairs.
  for (const auto& m : nupi::acl::manifests())
    for (const auto& p : m.permissions)
      if (p.id.starts_with("allow-") && !p.allow.empty()) {
        // Each such permission that allows anything allows exactly one command.
        EXPECT_EQ(p.allow.size(), 1u);
      }
}

TEST(Capabilities, OpenerScopesFromMain) {
  auto a = Authority::built_in();
  auto d = a->decide("plugin:opener|open_url", "main");
  ASSERT_TRUE(d.has_value());
  // The decision carries a global scope and a list of command scopes; the URL check below draws on
  // both.
  ASSERT_TRUE(d->global.has_value());
  EXPECT_EQ(d->global->allow.size(), 4u);
  ASSERT_EQ(d->command_scopes.size(), 1u);
  const struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://nupi.io/help", true},  {"http://example.com", true}, {"mailto:a@b.c", true},
      {"tel:+3591234", true},          {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
      {"ftp://x", false},              {"claude://claude.ai/new?q=hello", true},
      {"claude://claude.ai/other?q=x", false}, {"claude://evil.example/new?q=x", false},
      {"HTTPS://x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(nupi::acl::url_allowed(*d, c.url), c.ok);
  }
  // Without the command scope the assistant link is not open to anyone.
  nupi::acl::Decision global_only{{}, d->global};
  // The same link that passed above now fails with the command scopes left empty, so its
  // permission comes from there and not from the global scope.
  EXPECT_FALSE(nupi::acl::url_allowed(global_only, "claude://claude.ai/new?q=hello"));
}

// A star matches any run of characters, also an empty one, and the whole text must be used up. For
// "a*b*c" against "axxbyyc" the stars take "xx" and "yy"; "axxbyy" fails because no final c is
// left. For "*.x" against "a.b.x" the star must reach past the first dot and take "a.b".
TEST(Capabilities, GlobMatch) {
  const struct {
    const char* p;
    const char* t;
    bool m;
  } cases[] = {
      {"helper-*", "helper-x", true}, {"helper-*", "helper", false}, {"main", "main", true},
      {"main", "mainx", false},       {"*", "", true},               {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},     {"https://*", "https://", true}, {"*.x", "a.b.x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(nupi::acl::glob_match(c.p, c.t), c.m) << c.p << " " << c.t;
}

}  // namespace
