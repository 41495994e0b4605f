/*
 * Pins the program's fixed settings to literal values: identity, version rules, main window,
 * updater and icon. Changing one of these settings means changing it here as well. The updater key
 * is also taken apart: unbase64 decodes the outer text and then the line inside it, to prove that
 * the layout holds together.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>

#include "config.hpp"

namespace {

namespace cfg = nupi::config;

TEST(Config, Identity) {
  EXPECT_EQ(cfg::PRODUCT_NAME, "Nupi");
  EXPECT_EQ(cfg::BINARY_NAME, "nupi");
  EXPECT_EQ(cfg::VERSION, "0.2.302");
  EXPECT_EQ(cfg::IDENTIFIER, "io.nupi.desktop");
  const auto& p = cfg::package();
  EXPECT_EQ(p.name, "Nupi");
  EXPECT_EQ(p.version, (cfg::Version{0, 2, 302}));
  EXPECT_EQ(p.authors, "Nupi");
  EXPECT_EQ(p.description, "Nupi \u2014 meeting notes on a laptop");
  // Counts bytes, not characters: the dash takes three bytes in UTF-8, so 32 characters give 34.
  EXPECT_EQ(p.description.size(), 34u);
  EXPECT_EQ(p.package_name, "desktop");
}

// Exactly three dot-separated numbers are accepted. A lone 0 passes but a leading zero, as in 01,
// does not, and blanks or a suffix are refused rather than skipped.
TEST(Config, VersionParsing) {
  const struct {
    const char* text;
    std::optional<cfg::Version> v;
  } cases[] = {
      {"0.2.302", cfg::Version{0, 2, 302}}, {"10.0.1", cfg::Version{10, 0, 1}},
      {"1.2", std::nullopt},                {"1.2.3.4", std::nullopt},
      {"01.2.3", std::nullopt},             {"1.2.x", std::nullopt},
      {"", std::nullopt},                   {"1..3", std::nullopt},
      {" 1.2.3", std::nullopt},             {"1.2.3-rc1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cfg::parse_version(c.text), c.v) << c.text;
}

TEST(Config, MainWindow) {
  const auto& w = cfg::main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.title, "Nupi");
  EXPECT_EQ(w.width, 1100);
  EXPECT_EQ(w.height, 720);
  EXPECT_EQ(w.min_width, 720);
  EXPECT_EQ(w.min_height, 520);
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.skip_taskbar);
  EXPECT_TRUE(w.visible && w.decorations && w.shadow && w.focus && w.focusable && w.drag_drop);
  EXPECT_EQ(w.background.r, 0x1c);
  EXPECT_EQ(w.background.g, 0x1b);
  EXPECT_EQ(w.background.b, 0x19);
  EXPECT_EQ(w.background.a, 0xff);
  EXPECT_EQ(w.background_throttling, "disabled");
  EXPECT_FALSE(w.zoom_hotkeys);
  EXPECT_TRUE(w.general_autofill);
}

// Decodes standard Base64; nothing on a malformed text.
std::optional<std::string> unbase64(std::string_view in) {
  std::string out(in.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock yields three bytes for each four characters and counts padding as zero bytes.
  // For QUI= it returns 3, and the one '=' cuts that to the two bytes AB.
  std::size_t pad = 0;
  for (auto it = in.rbegin(); it != in.rend() && *it == '='; ++it) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

TEST(Config, Updater) {
  // The placeholders stay unfilled in the returned text.
  EXPECT_EQ(cfg::update_endpoint(), std::string(cfg::UPDATE_SERVER) + "/updates/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_TRUE(cfg::UPDATE_SERVER.starts_with("https://"));
  ASSERT_EQ(cfg::UPDATER_PUBKEY.size(), 152u);
  auto file = unbase64(cfg::UPDATER_PUBKEY);
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->starts_with("untrusted comment: minisign public key "));
  const auto nl = file->find('\n');
  ASSERT_NE(nl, std::string::npos);
  // Takes what follows the first newline and leaves out the last byte, where the closing newline
  // stands: with size 10 and nl 3, bytes 4 to 8.
  auto key = unbase64(file->substr(nl + 1, file->size() - nl - 2));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 42u);  // "Ed", key id, Ed25519 public key
  EXPECT_EQ(key->substr(0, 2), "Ed");
}

TEST(Config, IconAndDocument) {
  const auto icon = cfg::default_icon();
  // 32 by 32 pixels of 4 bytes make 4096. Alpha is the fourth byte of a pixel, so the middle one
  // is at 528 * 4 + 3 = 2115.
  EXPECT_EQ(icon.size(), 4096u);
  EXPECT_EQ(icon[3], 0);                              // a corner is clear
  EXPECT_EQ(icon[(16 * 32 + 16) * 4 + 3], 0xff);      // the middle is opaque
  const auto doc = cfg::document();
  EXPECT_EQ(doc["identifier"], "io.nupi.desktop");
  EXPECT_EQ(doc["app"]["windows"].size(), 1u);
  EXPECT_EQ(doc["app"]["security"]["csp"], nullptr);
  EXPECT_EQ(doc["bundle"]["icon"][0], "icons/32x32.png");
  EXPECT_EQ(doc["bundle"]["icon"].size(), 5u);
  // The document and the function must name the same endpoint.
  EXPECT_EQ(doc["plugins"]["updater"]["endpoints"][0], cfg::update_endpoint());
  EXPECT_EQ(doc["build"]["devUrl"], "http://127.0.0.1:1430");
}

}  // namespace
