// A second start: the running copy comes forward, tells the page, and passes
// on the "nupi:" links of the second command line.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
class App;
}

namespace opened {

// At least 6 bytes and "nupi:" in any letter case: the bare scheme is no link.
bool is_link(std::string_view arg);

// Shows main and sends "nupi://opened" for each link, in order.
void opened(shell::App& app, const std::vector<std::string>& args);

// What a second start does; the pieces are given so tests can watch them.
struct Hands {
  std::function<void()> drop_marker;
  std::function<void()> show;
  std::function<void(const std::string& event, const std::string& payload)> send;
};
void one_copy_with(const Hands& hands, const std::vector<std::string>& args);

// The single-instance callback. The working directory is not used.
void one_copy(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace opened
