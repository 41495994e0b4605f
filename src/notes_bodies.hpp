// The notes service client's commands, reached through its entry points.
#pragma once

#include <functional>

#include "command_gen.hpp"
#include "mobile/commands.hpp"

namespace nupi {

class NotesBodies : public svc::Notes {
 public:
  // Makes the client's context for one call (event sink, allowed folders).
  using ContextFor = std::function<mobile::Context(const Call&)>;
  explicit NotesBodies(ContextFor context) : context_(std::move(context)) {}

  Answer upload_recording(const Call&, const args::upload_recording&) override;
  Answer discard_local(const Call&, const args::discard_local&) override;
  Answer push_live(const Call&, const args::push_live&) override;
  Answer abandon_live(const Call&, const args::abandon_live&) override;
  Answer upload_attachment(const Call&, const args::upload_attachment&) override;
  Answer notes_calls_state(const Call&) override;
  Answer notes_calls_scan(const Call&, const args::notes_calls_scan&) override;
  Answer notes_calls_copy(const Call&, const args::notes_calls_copy&) override;
  Answer notes_calls_choose(const Call&, const args::notes_calls_choose&) override;
  Answer notes_calls_forget(const Call&) override;

 private:
  ContextFor context_;
};

}  // namespace nupi
