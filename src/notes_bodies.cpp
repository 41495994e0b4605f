/*
 * Connects the notes commands to the functions that do the work and turns their results into
 * answers. Uploads and live commands run with a context made anew by context_ for each call, the
 * notes_calls functions need none, and the browser trips get their opener and event sink from
 * hands. Apart from the commands that answer directly, results pass through from.
 */
#include "notes_bodies.hpp"

namespace nupi {
namespace {

// An error text goes through unchanged; a JSON value is wrapped as the reply.
Answer from(std::expected<mobile::Json, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Reply{Json(std::move(*r))};
}

}  // namespace

Answer NotesBodies::upload_recording(const Call& c, const args::upload_recording& a) {
  return from(mobile::commands::upload_recording(context_(c), a.req));
}
Answer NotesBodies::discard_local(const Call& c, const args::discard_local& a) {
  return from(mobile::commands::discard_local(context_(c), a.path));
}
Answer NotesBodies::push_live(const Call& c, const args::push_live& a) {
  return from(mobile::commands::push_live(context_(c), a.req));
}
Answer NotesBodies::abandon_live(const Call& c, const args::abandon_live& a) {
  return from(mobile::commands::abandon_live(context_(c), a.req));
}
Answer NotesBodies::upload_attachment(const Call& c, const args::upload_attachment& a) {
  return from(mobile::commands::upload_attachment(context_(c), a.req));
}
// The state comes back as plain JSON with no error case, so it bypasses from.
Answer NotesBodies::notes_calls_state(const Call&) { return Reply{Json(notes_calls::notes_calls_state())}; }
Answer NotesBodies::notes_calls_scan(const Call&, const args::notes_calls_scan& a) {
  return from(notes_calls::notes_calls_scan(a.skip));
}
Answer NotesBodies::notes_calls_copy(const Call&, const args::notes_calls_copy& a) {
  return from(notes_calls::notes_calls_copy(a.media));
}
Answer NotesBodies::notes_calls_choose(const Call&, const args::notes_calls_choose& a) {
  return from(notes_calls::notes_calls_choose(a.title));
}
Answer NotesBodies::notes_calls_forget(const Call&) { return Reply{Json(notes_calls::notes_calls_forget())}; }

// A browser set by set_browser is used as it is. Without one, opening fails with an error text and
// only the event sink is filled in.
signin::Hands NotesBodies::hands(const Call& c) const {
  if (browser_) return browser_(c);
  signin::Hands h;
  h.open = [](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no opener in this build"));
  };
  auto ctx = context_(c);
  // The sink is copied into the lambda because ctx ends with this method while the returned hands
  // live on. With no sink, h.emit is left as it was.
  if (ctx.emit)
    h.emit = [emit = ctx.emit](std::string_view event, const mobile::Json& payload) {
      emit(event, payload);
      return true;
    };
  return h;
}
Answer NotesBodies::sign_in(const Call& c, const args::sign_in& a) {
  return from(signin::sign_in(hands(c), a.apiBase, a.deviceName, a.provider, a.ticket));
}
Answer NotesBodies::calendar_authorize(const Call& c, const args::calendar_authorize& a) {
  return from(signin::calendar_authorize(hands(c), a.apiBase, a.token, a.provider, a.hint, a.purpose, a.want, a.ticket));
}
Answer NotesBodies::link_authorize(const Call& c, const args::link_authorize& a) {
  return from(signin::link_authorize(hands(c), a.apiBase, a.token, a.provider, a.ticket, a.workOrgId));
}
// Success carries no data, so the page receives a JSON null.
Answer NotesBodies::stop_browser_trip(const Call&, const args::stop_browser_trip& a) {
  if (auto r = signin::stop_browser_trip(a.lane); !r) return std::unexpected(r.error());
  return Reply{Json(nullptr)};
}

}  // namespace nupi
