#include "early.hpp"

#include "call.hpp"
#include "shell/app.hpp"

namespace early {

void Early::send(const std::string& name, const std::string& payload, const Emit& emit) {
  {
    std::unique_lock lock(mu_);
    if (!taken_.contains(name)) {
      // A full queue drops the newcomer: a page that never takes cannot grow it.
      if (queue_.size() < CAPACITY) queue_.emplace_back(name, payload);
      return;
    }
  }
  // Emitted unlocked, so a listener may call early_take at once.
  if (emit) emit(name, payload);
}

std::vector<std::string> Early::take(const std::string& name) {
  std::lock_guard lock(mu_);
  taken_.insert(name);
  std::vector<std::string> out;
  std::erase_if(queue_, [&](auto& pair) {
    if (pair.first != name) return false;
    out.push_back(std::move(pair.second));
    return true;
  });
  return out;
}

void send(shell::App& app, const std::string& name, const std::string& payload) {
  auto* e = app.try_state<Early>();
  if (!e) return;
  e->send(name, payload, [&app](const std::string& n, const std::string& p) { app.emit(n, shell::Json(p)); });
}

std::vector<std::string> early_take(shell::App& app, const std::string& name) {
  auto* e = app.try_state<Early>();
  return e ? e->take(name) : std::vector<std::string>{};
}

}  // namespace early

namespace nupi {

Answer EarlyBodies::early_take(const Call& c, const args::early_take& a) {
  Json out = Json::array();
  if (c.app)
    for (auto& p : early::early_take(*c.app, a.event)) out.push_back(std::move(p));
  return json(std::move(out));
}

}  // namespace nupi
