// The package-update helper's reading of automatic.conf and dnf.conf and
// the private configuration it merges from them. The input is
// automatic.conf, a NUL byte and dnf.conf; without the NUL it is both.
#include "input.hpp"

// The helper is one file that only the standard library builds: it comes
// in whole, its entry point renamed, as in its unit test.
#define main nupi_dnf_update_entry
#include "../../../src/bin/nupi-dnf-update/nupi_dnf_update.cpp"
#undef main

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nupi_dnf_update;
  const auto input = fuzz::text(data, size);
  const auto nul = input.find('\0');
  const auto automatic = input.substr(0, nul);
  const auto dnf_conf = nul == std::string_view::npos ? input : input.substr(nul + 1);

  if (auto commands = ini_options(automatic, "commands"))
    if (auto it = commands->find("apply_updates"); it != commands->end()) (void)apply_value(it->second);
  Options base;
  if (auto options = ini_options(automatic, "base")) merge_options(base, std::move(*options));
  auto text = private_config_text(dnf_conf, base);
  if (!text) return 0;
  // The private file reads back to what was merged: the same options in
  // the same sections, as a reader that trims values takes them (a
  // continuation of an empty value starts with its joining space), and
  // written again it no longer changes.
  auto again = private_config_text(*text, {});
  if (!again || private_config_text(*again, {}) != *again) __builtin_trap();
  (void)for_each_line(*text, [&](std::string_view line) -> std::expected<void, std::string> {
    if (auto name = merged_config(line))
      if (ini_options(*text, *name) != ini_options(*again, *name)) __builtin_trap();
    return {};
  });
  return 0;
}
