// The notes service client's commands, reached through its entry points.
#pragma once

#include <functional>

#include "command_gen.hpp"
#include "mobile/commands.hpp"
#include "mobile/signin.hpp"

namespace nupi {

class NotesBodies : public svc::Notes {
 public:
  // Makes the client's context for one call (event sink, allowed folders).
  using ContextFor = std::function<mobile::Context(const Call&)>;
  explicit NotesBodies(ContextFor context) : context_(std::move(context)) {}
  // What a browser trip needs for one call (opener, event sink, the main
  // window); unset, no browser opens and the link goes to the pages.
  using BrowserFor = std::function<signin::Hands(const Call&)>;
  void set_browser(BrowserFor browser) { browser_ = std::move(browser); }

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
  Answer sign_in(const Call&, const args::sign_in&) override;
  Answer calendar_authorize(const Call&, const args::calendar_authorize&) override;
  Answer link_authorize(const Call&, const args::link_authorize&) override;
  Answer stop_browser_trip(const Call&, const args::stop_browser_trip&) override;

 private:
  signin::Hands hands(const Call& c) const;

  ContextFor context_;
  BrowserFor browser_;
};

}  // namespace nupi
