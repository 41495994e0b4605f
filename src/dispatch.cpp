/*
 * Looks up a command, runs its body behind an exception guard and passes the answer to the
 * caller's respond function. The constructor fills empty provider slots, so a body finds a
 * provider in each one. block_on() and run_through() choose where async commands run; they change
 * plain members that dispatch() reads without a lock, so call them before commands arrive from
 * other threads.
 */
#include "dispatch.hpp"

#include <fmt/format.h>

namespace nupi {

std::string not_available_text(std::string_view command) {
  return fmt::format("{} is not available yet in this build", command);
}

// One default provider for each slot. The slots are raw pointers into this object, so whoever
// copies the services must also hold the shared pointer to it.
struct Dispatcher::Fallbacks {
  svc::Desktop desktop;
  svc::Helper helper;
  svc::Ending ending;
  svc::Holds holds;
  svc::Tray tray;
  svc::UpdatePlace update_place;
  svc::Early early;
  svc::Notes notes;
  svc::Dictate dictate;
  svc::Dictation dictation;
  svc::Linux integration;
  svc::Side side;
};

Dispatcher::Dispatcher(svc::Services services, Spawn spawn, Spawn blocking)
    : services_(services),
      spawn_(std::move(spawn)),
      blocking_(std::move(blocking)),
      fallbacks_(std::make_shared<Fallbacks>()) {
  auto& f = *fallbacks_;
  auto fill = [](auto*& slot, auto& fallback) {
    if (!slot) slot = &fallback;
  };
  fill(services_.desktop, f.desktop);
  fill(services_.helper, f.helper);
  fill(services_.ending, f.ending);
  fill(services_.holds, f.holds);
  fill(services_.tray, f.tray);
  fill(services_.update_place, f.update_place);
  fill(services_.early, f.early);
  fill(services_.notes, f.notes);
  fill(services_.dictate, f.dictate);
  fill(services_.dictation, f.dictation);
  fill(services_.integration, f.integration);
  fill(services_.side, f.side);
  // Without a spawner the task runs inline, so an async command has been answered by the time
  // dispatch() returns.
  if (!spawn_) spawn_ = [](std::function<void()> task) { task(); };
  // Must come after the line above, so that blocking_ inherits a callable spawner and is not left
  // empty.
  if (!blocking_) blocking_ = spawn_;
}

// One bit per owner: value 3 sets 1 << 3 = 8, and dispatch() reads it back as (8 >> 3) & 1. Owner
// values must therefore stay below 32.
void Dispatcher::block_on(commands::Owner owner) { blocking_owners_ |= 1u << static_cast<unsigned>(owner); }

void Dispatcher::run_through(commands::Id id, Spawn where) {
  // The table is made at full size on the first route, so an empty table means there are no
  // routes. An empty entry, or an empty `where`, leaves the choice to the owner.
  if (routes_.empty()) routes_.resize(commands::COUNT);
  routes_[static_cast<std::size_t>(id)] = std::move(where);
}

std::string Dispatcher::not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace {

// A body must never let an exception cross into the event loop or a task.
Answer guarded(commands::Id id, const Call& call, const Input& in, svc::Services& s) {
  try {
    return route::run(id, call, in, s);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("{} failed: {}", call.command, e.what()));
  } catch (...) {
    return std::unexpected(fmt::format("{} failed", call.command));
  }
}

}  // namespace

bool Dispatcher::dispatch(Invocation inv) {
  const auto id = commands::find(inv.name);
  if (!id) return false;
  const auto& cmd = commands::info(*id);
  if (cmd.mode == commands::Mode::Sync) {
    Call call{cmd.name, std::move(inv.window), inv.app};
    auto answer = guarded(*id, call, inv.payload, services_);
    // Runs on the caller's thread before dispatch() returns, so respond must cope with being
    // called that early.
    if (inv.respond) inv.respond(std::move(answer));
    return true;
  }
  // The task holds the fallbacks alive even if the dispatcher goes first.
  const bool blocks = (blocking_owners_ >> static_cast<unsigned>(cmd.owner)) & 1u;
  const Spawn* own = routes_.empty() ? nullptr : &routes_[static_cast<std::size_t>(*id)];
  // The command's own route wins over the owner's blocking mark, and spawn_ takes what is left.
  const Spawn& where = own && *own ? *own : blocks ? blocking_ : spawn_;
  where([services = services_, keep = fallbacks_, id = *id, inv = std::move(inv)]() mutable {
    const auto& cmd = commands::info(id);
    Call call{cmd.name, std::move(inv.window), inv.app};
    auto answer = guarded(id, call, inv.payload, services);
    if (inv.respond) inv.respond(std::move(answer));
  });
  return true;
}

}  // namespace nupi
