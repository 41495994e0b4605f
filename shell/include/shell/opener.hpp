#pragma once
// The opener plug-in: opens addresses and files the pages ask for with the
// user's own applications, and its page script sends clicked outside links
// there instead of navigating the window.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace shell::opener {

// Whether the calling window may open this address; a text refuses it.
using UrlCheck =
    std::function<std::optional<std::string>(App& app, std::string_view window, std::string_view url)>;
// The canonical form of a path the calling window asked about, or a refusal.
using PathCheck = std::function<std::expected<std::filesystem::path, std::string>(App& app, std::string_view window,
                                                                                  std::string_view path)>;

struct Options {
  // The page script that forwards clicks on outside links.
  bool open_links = true;
  UrlCheck url_allowed;    // unset: every address is refused
  PathCheck path_allowed;  // unset: every path is refused
};

Plugin plugin(Options options);

// The page script: a plain left click on a link with target "_blank", or a
// left click with Ctrl or Shift held, on an http, https, mailto or tel link
// goes to "plugin:opener|open_url".
std::string link_script();

// Refusal text for an address no launcher should ever see (control
// characters), or nothing.
std::optional<std::string> url_problem(std::string_view url);

}  // namespace shell::opener
