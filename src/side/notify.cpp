/*
 * Turns each notice command into a call on the back end, under an id made of a family prefix and a
 * name. Posting and withdrawing build the same id independently, so the two must stay in step or a
 * notice could not be taken back. Posts answer the back end's boolean, and withdrawals answer
 * null. The stuck notice also keeps an atomic flag, which settles a post and a withdrawal that
 * overlap. The offer state comes from two supplied functions instead of the back end.
 */
#include "side/notify.hpp"

namespace notify {

using nupi::json;
using nupi::null;

std::atomic<bool> STUCK_WANTED{false};

nlohmann::ordered_json to_json(const NoticeRead& r) {
  return {{"canPrompt", r.can_prompt}, {"canAlert", r.can_alert}, {"canBreakFocus", r.can_break_focus},
          {"status", r.status}};
}

nlohmann::ordered_json to_json(const NoticeGrant& g) { return {{"granted", g.granted}, {"status", g.status}}; }

namespace {
// Joins without a separator, since the prefixes already end in a colon: "update:" and "1.2" give
// "update:1.2".
std::string id_of(std::string_view prefix, std::string_view rest) {
  std::string s(prefix);
  s += rest;
  return s;
}
}  // namespace

Notices::Notices(std::shared_ptr<Backend> backend, OfferFacts facts)
    : backend_(std::move(backend)), facts_(std::move(facts)) {}

nupi::Answer Notices::post_update_notice(const C&, const nupi::args::post_update_notice& a) {
  return json(backend_->post(id_of(UPDATE, a.version), a.title, a.body));
}
nupi::Answer Notices::withdraw_update_notice(const C&, const nupi::args::withdraw_update_notice& a) {
  backend_->withdraw(id_of(UPDATE, a.version));
  return null();
}

nupi::Answer Notices::post_stuck_notice(const C&, const nupi::args::post_stuck_notice& a) {
  // Raised before the post. If a withdrawal lowers it while the post runs, the check below sees
  // false and withdraws again, so the notice doesn't outlive its withdrawal.
  STUCK_WANTED.exchange(true);
  const auto id = id_of(STILL, "stuck");
  const bool posted = backend_->post(id, a.title, a.body);
  // A withdraw that ran while the post was under way wins.
  if (!STUCK_WANTED.load()) backend_->withdraw(id);
  // Tells whether the post itself succeeded, even when the notice was withdrawn straight after.
  return json(posted);
}
nupi::Answer Notices::withdraw_stuck_notice(const C&) {
  // Lowered before the back end is called: a post that finishes after this withdrawal then finds
  // the flag down and removes its own notice.
  STUCK_WANTED.exchange(false);
  backend_->withdraw(id_of(STILL, "stuck"));
  return null();
}

nupi::Answer Notices::post_still_notice(const C&, const nupi::args::post_still_notice& a) {
  return json(backend_->post(id_of(STILL, "now"), a.title, a.body));
}
nupi::Answer Notices::withdraw_still_notice(const C&) {
  backend_->withdraw(id_of(STILL, "now"));
  return null();
}

nupi::Answer Notices::post_ask_notice(const C&, const nupi::args::post_ask_notice& a) {
  return json(backend_->post(id_of(ASK, a.id), a.title, a.body));
}

nupi::Answer Notices::post_script_notice(const C&, const nupi::args::post_script_notice& a) {
  // The extra "script:" keeps script ids apart from the fixed names in the same family: a script
  // called "stuck" becomes "still:script:stuck", not "still:stuck".
  return json(backend_->post(id_of(STILL, "script:" + a.id), a.title, a.body));
}
nupi::Answer Notices::withdraw_script_notice(const C&, const nupi::args::withdraw_script_notice& a) {
  backend_->withdraw(id_of(STILL, "script:" + a.id));
  return null();
}

nupi::Answer Notices::post_call_notice(const C&, const nupi::args::post_call_notice& a) {
  return json(backend_->post(id_of(CALL, a.id), a.title, a.body));
}
nupi::Answer Notices::withdraw_call_notice(const C&, const nupi::args::withdraw_call_notice& a) {
  backend_->withdraw(id_of(CALL, a.id));
  return null();
}

nupi::Answer Notices::post_phone_calls_notice(const C&, const nupi::args::post_phone_calls_notice& a) {
  return json(backend_->post(id_of(PHONE_CALLS, "access"), a.title, a.body));
}
nupi::Answer Notices::withdraw_phone_calls_notice(const C&) {
  backend_->withdraw(id_of(PHONE_CALLS, "access"));
  return null();
}

nupi::Answer Notices::schedule_meeting_offers(const C&, const nupi::args::schedule_meeting_offers& a) {
  // Made an array up front, so an empty schedule answers [] and not null.
  nupi::Json ids = nupi::Json::array();
  for (auto& id : backend_->schedule(a.offers)) ids.push_back(std::move(id));
  return json(std::move(ids));
}
nupi::Answer Notices::withdraw_meeting_offers(const C&, const nupi::args::withdraw_meeting_offers& a) {
  backend_->withdraw_offers(a.eventIds);
  return null();
}

nupi::Answer Notices::notice_status(const C&) { return json(to_json(backend_->status())); }
nupi::Answer Notices::request_notices(const C&) { return json(to_json(backend_->request())); }
// Answers false without asking the back end.
nupi::Answer Notices::open_notice_settings(const C&) { return json(false); }

nupi::Answer Notices::offer_state(const C& c) {
  // Until both facts have a source the answer would be a guess.
  if (!facts_.front || !facts_.recording) return nupi::not_available(c.command);
  const bool front = facts_.front(c);
  const bool recording = facts_.recording();  // asked in every case, after the window
  return json(nupi::Json{{"front", front}, {"recording", recording}});
}

}  // namespace notify
