// Start-up and shell wiring of the main program.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "capabilities.hpp"
#include "shell/app.hpp"

namespace device {
// The "nupidevice" plug-in: one init script publishing the device facts.
shell::Plugin init_with(const std::map<std::string, std::string>& linux_facts);
}  // namespace device

namespace desktop {

// The program entry: the scan-child check, the window environment, run().
int main();

// Builds and runs the application; returns when the event loop ends.
int run();

// Run once by the shell when the event loop is ready.
std::expected<void, std::string> setup(shell::App& app, nupi::acl::Authority& authority);

// Every window event of every window.
void window_event(shell::App& app, shell::WindowEvent& event);

// The window-state store keeps only the main window.
bool window_state_filter(std::string_view label);

}  // namespace desktop
