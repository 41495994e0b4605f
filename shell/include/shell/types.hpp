#pragma once
// Basic value types shared by every part of the shell.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell {

// Ordered: answers reach the pages with their keys in the order written.
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// What a command answers: a JSON value, raw bytes (the page gets a
// Uint8Array), or an error text (the page's promise rejects with exactly it).
using Payload = std::variant<Json, Bytes>;
using Answer = std::expected<Payload, std::string>;

// One command call as the handlers see it.
struct Invoke {
  std::string window;   // label of the calling window
  std::string command;  // app command name, or for plug-ins the part after "|"
  Json args;            // the arguments object (an empty object when none)
};

// Answers one call. Copyable; any copy may answer, from any thread, and only
// the first answer counts. If every copy is dropped unanswered the page gets
// the error "no answer" instead of waiting for ever.
class Responder {
 public:
  using Sink = std::function<void(Answer)>;

  Responder() = default;
  explicit Responder(Sink sink);

  void operator()(Answer answer) const;
  void ok(Json value) const { (*this)(Answer{Payload{std::move(value)}}); }
  void bytes(Bytes value) const { (*this)(Answer{Payload{std::move(value)}}); }
  void fail(std::string error) const { (*this)(std::unexpected(std::move(error))); }
  // Answers from a command body's result.
  void result(std::expected<Json, std::string> r) const {
    if (r) ok(std::move(*r)); else fail(std::move(r.error()));
  }

  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace shell
