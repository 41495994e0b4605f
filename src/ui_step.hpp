// A step handed to the main thread whose outcome a task waits for: posted
// now, awaited when the caller is ready (a caller that holds a lock the
// main thread may take lets go of it first).
#pragma once

#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "shell/app.hpp"

namespace ui_step {

inline constexpr const char* LOOP_GONE = "the main thread no longer takes work";

template <class R>
using Outcome = std::expected<R, std::string>;

template <class R>
std::future<Outcome<R>> post(shell::App& app, std::function<Outcome<R>()> step) {
  auto done = std::make_shared<std::promise<Outcome<R>>>();
  auto fut = done->get_future();
  if (!app.try_post_main([done, step = std::move(step)] { done->set_value(step()); }))
    done->set_value(std::unexpected(std::string(LOOP_GONE)));
  return fut;
}

template <class R>
Outcome<R> await(std::future<Outcome<R>>& step) {
  try {
    return step.get();
  } catch (const std::future_error&) {
    // The loop ended with the step still queued.
    return std::unexpected(std::string(LOOP_GONE));
  }
}

// Posts and waits at once.
template <class R>
Outcome<R> run(shell::App& app, std::function<Outcome<R>()> step) {
  auto fut = post<R>(app, std::move(step));
  return await(fut);
}

}  // namespace ui_step
