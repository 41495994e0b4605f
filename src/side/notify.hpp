// Notices and meeting offers. On this system the notice back end shows
// nothing and answers fixed values; the commands still build their ids and
// keep the one flag, STUCK_WANTED.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "command_gen.hpp"

namespace notify {

inline constexpr std::string_view UPDATE = "update:";
inline constexpr std::string_view STILL = "still:";
inline constexpr std::string_view ASK = "ask:";
inline constexpr std::string_view CALL = "call:";
inline constexpr std::string_view PHONE_CALLS = "phonecalls:";

// True from a post_stuck_notice until the next withdraw_stuck_notice.
extern std::atomic<bool> STUCK_WANTED;

struct NoticeRead {
  bool can_prompt = false, can_alert = false, can_break_focus = false;
  std::string status;
};
struct NoticeGrant {
  bool granted = false;
  std::string status;
};

// The operating system's notice back end.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual NoticeRead status() = 0;
  virtual NoticeGrant request() = 0;
  virtual bool post(const std::string& id, const std::string& title, const std::string& body) = 0;
  virtual void withdraw(const std::string& id) = 0;
  virtual std::vector<std::string> schedule(const std::vector<nupi::records::Scheduled>& offers) = 0;
  virtual void withdraw_offers(const std::vector<std::string>& event_ids) = 0;
};

// This system's back end: nothing shown, nothing scheduled.
class Unsupported final : public Backend {
 public:
  NoticeRead status() override { return {false, false, false, "unsupported"}; }
  NoticeGrant request() override { return {false, "unsupported"}; }
  bool post(const std::string&, const std::string&, const std::string&) override { return false; }
  void withdraw(const std::string&) override {}
  std::vector<std::string> schedule(const std::vector<nupi::records::Scheduled>&) override { return {}; }
  void withdraw_offers(const std::vector<std::string>&) override {}
};

nlohmann::ordered_json to_json(const NoticeRead& r);
nlohmann::ordered_json to_json(const NoticeGrant& g);

// The notice, offer, permission and offer-state commands: notify's share of
// the side windows' bodies (side::Bodies forwards to it).
class Notices : public nupi::svc::Side {
 public:
  // What offer_state reads: whether the main window is in front, and
  // whether a recording runs.
  struct OfferFacts {
    std::function<bool(const nupi::Call&)> front;
    std::function<bool()> recording;
  };

  explicit Notices(std::shared_ptr<Backend> backend = std::make_shared<Unsupported>(), OfferFacts facts = {});

  using A = nupi::Answer;
  using C = nupi::Call;
  A post_update_notice(const C&, const nupi::args::post_update_notice&) override;
  A withdraw_update_notice(const C&, const nupi::args::withdraw_update_notice&) override;
  A post_stuck_notice(const C&, const nupi::args::post_stuck_notice&) override;
  A withdraw_stuck_notice(const C&) override;
  A post_still_notice(const C&, const nupi::args::post_still_notice&) override;
  A withdraw_still_notice(const C&) override;
  A post_ask_notice(const C&, const nupi::args::post_ask_notice&) override;
  A post_script_notice(const C&, const nupi::args::post_script_notice&) override;
  A withdraw_script_notice(const C&, const nupi::args::withdraw_script_notice&) override;
  A post_call_notice(const C&, const nupi::args::post_call_notice&) override;
  A withdraw_call_notice(const C&, const nupi::args::withdraw_call_notice&) override;
  A post_phone_calls_notice(const C&, const nupi::args::post_phone_calls_notice&) override;
  A withdraw_phone_calls_notice(const C&) override;
  A schedule_meeting_offers(const C&, const nupi::args::schedule_meeting_offers&) override;
  A withdraw_meeting_offers(const C&, const nupi::args::withdraw_meeting_offers&) override;
  A notice_status(const C&) override;
  A request_notices(const C&) override;
  A open_notice_settings(const C&) override;
  A offer_state(const C&) override;

 private:
  std::shared_ptr<Backend> backend_;
  OfferFacts facts_;
};

}  // namespace notify
