// The application context: the configuration, the permission authority and
// the compiled-in pages, built once before the shell starts.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "capabilities.hpp"
#include "shell/app.hpp"

namespace nupi {

struct Context {
  shell::AppConfig config;
  std::shared_ptr<acl::Authority> authority;
};

// The shell's window settings for the configured main window.
shell::WindowOptions main_window_options();

// The product icon every window without its own gets.
shell::Icon default_window_icon();

// Builds the context on a thread with an 8 MiB stack and waits for it. A
// thread that cannot start, or a context that fails, ends the process with
// status 101.
Context build_context_on_big_stack(const shell::AssetTable& assets);

}  // namespace nupi
