/*
 * Delivers one answer to a sink however many copies of the responder exist: the first call wins,
 * later ones are dropped, and if the last copy goes unanswered the shared state sends an error.
 */
#include <atomic>

#include "shell/types.hpp"

namespace shell {

struct Responder::State {
  Sink sink;
  std::atomic<bool> done{false};
  ~State() {
    if (!done.exchange(true) && sink) sink(std::unexpected(std::string("no answer")));
  }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Responder::operator()(Answer answer) const {
  if (!state_ || state_->done.exchange(true)) return;
  if (state_->sink) state_->sink(std::move(answer));
}

// A responder without state counts as answered.
bool Responder::answered() const { return !state_ || state_->done.load(); }

}  // namespace shell
