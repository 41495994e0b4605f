// Whether the package manager replaced the installed program under us, and
// with which newer version.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "command_gen.hpp"

namespace shell {
class App;
}

namespace update_place {

// Answers the newer installed version, nothing, or a failure text.
std::expected<std::optional<std::string>, std::string> bundle_replaced(shell::App& app);

namespace linux {

inline constexpr std::string_view INSTALLED = "/usr/bin/nupi";
inline constexpr std::string_view PACKAGE = "nupi";

// Where things are; tests point them at scratch copies.
struct Tools {
  std::filesystem::path installed{INSTALLED};
  std::filesystem::path dpkg_query{"/usr/bin/dpkg-query"};
  std::filesystem::path rpm{"/usr/bin/rpm"};
  // One deadline for both package managers together.
  std::chrono::milliseconds deadline{2000};
};

std::expected<std::optional<std::string>, std::string> version_for_process(std::string_view running,
                                                                           const std::filesystem::path& exe,
                                                                           const std::filesystem::path& image);
std::expected<std::optional<std::string>, std::string> version_for_process(std::string_view running,
                                                                           const std::filesystem::path& exe,
                                                                           const std::filesystem::path& image,
                                                                           const Tools& tools);

// The version of "install ok installed<TAB>version", else nothing.
std::optional<std::string> deb_version(std::string_view output);
// The installed text when it is a strictly newer major.minor.patch.
std::optional<std::string> newer(std::string_view installed, std::string_view running);
std::optional<std::array<std::uint64_t, 3>> numbers(std::string_view version);

// Equal as paths, component by component, ignoring repeated separators and
// inner "." components.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace linux
}  // namespace update_place

namespace nupi {

class UpdatePlaceBodies : public svc::UpdatePlace {
 public:
  Answer bundle_replaced(const Call& c) override;
};

}  // namespace nupi
