// Events that may be sent before a page listens: held until a page takes
// their name, then sent at once.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "command_gen.hpp"

namespace shell {
class App;
}

namespace early {

// At most this many events wait, whatever their names.
inline constexpr std::size_t CAPACITY = 8;

// The managed state: the waiting events and the names pages have taken.
class Early {
 public:
  using Emit = std::function<void(const std::string& name, const std::string& payload)>;

  // Emits at once (outside the lock) for a taken name, else queues unless full.
  void send(const std::string& name, const std::string& payload, const Emit& emit);
  // Marks the name taken and hands over its waiting payloads, oldest first.
  std::vector<std::string> take(const std::string& name);

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> queue_;
  std::set<std::string, std::less<>> taken_;
};

// Through the application's Early state, emitting to every window. Any thread.
void send(shell::App& app, const std::string& name, const std::string& payload);
std::vector<std::string> early_take(shell::App& app, const std::string& name);

}  // namespace early

namespace nupi {

class EarlyBodies : public svc::Early {
 public:
  Answer early_take(const Call& c, const args::early_take& a) override;
};

}  // namespace nupi
