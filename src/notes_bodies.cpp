#include "notes_bodies.hpp"

namespace nupi {
namespace {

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

}  // namespace nupi
