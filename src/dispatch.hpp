// The app-command dispatcher: finds a command by its exact name, reads its
// arguments by key and runs its body at once or as a task.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "command_gen.hpp"

namespace nupi {

struct Invocation {
  std::string name;
  Input payload = Json::object();
  std::string window;
  shell::App* app = nullptr;
  // Takes exactly one answer.
  std::function<void(Answer)> respond;
};

// Starts a task on the asynchronous runtime.
using Spawn = std::function<void(std::function<void()>)>;

class Dispatcher {
 public:
  // Providers left null answer "not available yet" for their commands. The
  // providers must outlive the dispatcher. Async commands run through
  // `spawn`; those of owners marked with block_on() through `blocking`.
  Dispatcher(svc::Services services, Spawn spawn, Spawn blocking = {});

  // The async bodies of this owner block (network, disk): they go to the
  // blocking pool.
  void block_on(commands::Owner owner);
  // This async command runs through `where` instead (a serial lane, the
  // blocking pool), whatever its owner.
  void run_through(commands::Id id, Spawn where);

  // True when the name is known; the answer has then been given (sync) or
  // handed to a task (async). False for an unknown name, answered by nobody.
  bool dispatch(Invocation inv);

  // The text the caller answers for an unknown name.
  static std::string not_found(std::string_view name);

  const svc::Services& services() const { return services_; }

 private:
  svc::Services services_;
  Spawn spawn_;
  Spawn blocking_;
  std::uint32_t blocking_owners_ = 0;
  std::vector<Spawn> routes_;
  struct Fallbacks;
  std::shared_ptr<Fallbacks> fallbacks_;
};

}  // namespace nupi
