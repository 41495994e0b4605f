// The side windows' bodies: one Side implementation that hands each command
// to the module that owns it. Each module implements its share of
// svc::Side; a module not given (or not landed) answers "not available yet"
// through the interface's defaults.
#pragma once

#include "command_gen.hpp"

namespace side {

struct Modules {
  nupi::svc::Side* notify = nullptr;           // notices, offers, offer_state
  nupi::svc::Side* browser_meeting = nullptr;  // selected_browser_meeting
  nupi::svc::Side* captions = nullptr;         // caption_*
  nupi::svc::Side* card = nullptr;             // show/hide_call_card, card_*
  nupi::svc::Side* crash_reports = nullptr;    // crash_reports, crash_reports_ack
  nupi::svc::Side* pick = nullptr;             // pick_*, *_import
  nupi::svc::Side* save = nullptr;             // save_text, dictation_save_audio
};

class Bodies final : public nupi::svc::Side {
 public:
  explicit Bodies(Modules m) : m_(m) {}

  using A = nupi::Answer;
  using C = nupi::Call;
  // One line per command: the module that answers it.
#define NUPI_SIDE_FWD(module, cmd) \
  A cmd(const C& c, const nupi::args::cmd& a) override { return of(m_.module).cmd(c, a); }
#define NUPI_SIDE_FWD0(module, cmd) \
  A cmd(const C& c) override { return of(m_.module).cmd(c); }
  NUPI_SIDE_FWD(notify, post_update_notice)
  NUPI_SIDE_FWD(notify, withdraw_update_notice)
  NUPI_SIDE_FWD(notify, post_stuck_notice)
  NUPI_SIDE_FWD0(notify, withdraw_stuck_notice)
  NUPI_SIDE_FWD(notify, post_still_notice)
  NUPI_SIDE_FWD0(notify, withdraw_still_notice)
  NUPI_SIDE_FWD(notify, post_ask_notice)
  NUPI_SIDE_FWD(notify, post_script_notice)
  NUPI_SIDE_FWD(notify, withdraw_script_notice)
  NUPI_SIDE_FWD(notify, post_call_notice)
  NUPI_SIDE_FWD(notify, withdraw_call_notice)
  NUPI_SIDE_FWD(notify, post_phone_calls_notice)
  NUPI_SIDE_FWD0(notify, withdraw_phone_calls_notice)
  NUPI_SIDE_FWD(notify, schedule_meeting_offers)
  NUPI_SIDE_FWD(notify, withdraw_meeting_offers)
  NUPI_SIDE_FWD0(notify, notice_status)
  NUPI_SIDE_FWD0(notify, request_notices)
  NUPI_SIDE_FWD0(notify, open_notice_settings)
  NUPI_SIDE_FWD0(notify, offer_state)
  NUPI_SIDE_FWD(browser_meeting, selected_browser_meeting)
  NUPI_SIDE_FWD(captions, caption_frame)
  NUPI_SIDE_FWD0(captions, caption_ready)
  NUPI_SIDE_FWD(captions, caption_resize)
  NUPI_SIDE_FWD(captions, caption_action)
  NUPI_SIDE_FWD(card, show_call_card)
  NUPI_SIDE_FWD(card, card_height)
  NUPI_SIDE_FWD0(card, card_subject)
  NUPI_SIDE_FWD(card, card_answer)
  NUPI_SIDE_FWD(card, hide_call_card)
  NUPI_SIDE_FWD0(crash_reports, crash_reports)
  NUPI_SIDE_FWD(crash_reports, crash_reports_ack)
  NUPI_SIDE_FWD0(pick, pick_file)
  NUPI_SIDE_FWD(pick, pick_import)
  NUPI_SIDE_FWD(pick, prepare_dropped_import)
  NUPI_SIDE_FWD(pick, discard_import)
  NUPI_SIDE_FWD(save, save_text)
  NUPI_SIDE_FWD(save, dictation_save_audio)
#undef NUPI_SIDE_FWD
#undef NUPI_SIDE_FWD0

 private:
  nupi::svc::Side& of(nupi::svc::Side* m) { return m ? *m : none_; }
  Modules m_;
  nupi::svc::Side none_;  // answers every command "not available yet"
};

}  // namespace side
