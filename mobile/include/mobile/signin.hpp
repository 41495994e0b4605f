// Signing in and connecting outside accounts through the system browser:
// the turn counters that let a newer trip end an older one, the short error
// texts of a trip, PKCE randomness, the sign-in itself and the account doors.
//
// Every body blocks (the browser trip waits up to 300 s): run it on the
// blocking pool, never on the GTK main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mobile/net.hpp"
#include "mobile/records.hpp"
#include "mobile/signin_back.hpp"

namespace signin {

using mobile::Json;

// A process-wide counter of trips: every start or stop adds 1 and wakes the
// waiters; a trip is current while the counter holds its own turn.
class Turn {
 public:
  std::uint64_t take();            // adds 1, wakes every waiter, answers the new value
  std::uint64_t value() const;
  // A waiter's wake-up: `fd` becomes readable at every take() while the
  // subscription lives.
  class Subscription {
   public:
    explicit Subscription(Turn& turn);
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    int fd() const { return fd_; }
    bool replaced(std::uint64_t turn) const { return turn_.value() != turn; }
   private:
    Turn& turn_;
    int fd_ = -1;
  };

 private:
  friend class Subscription;
  mutable std::mutex m_;
  std::uint64_t value_ = 0;
  std::vector<int> waiters_;
};

Turn& TURN();           // sign_in
Turn& CALENDAR_TURN();  // Slack, Teams, mailbox, calendar
Turn& LINK_TURN();      // identities and the work check

bool still_mine(const Turn& counter, std::uint64_t turn);

// The program is ending: every waiting trip of every lane ends now with
// QUITTING, and a trip that starts afterwards ends so at once.
void end_trips();
inline constexpr std::string_view QUITTING = "canceled|why=quit";

// "link" or "calendar" moves that counter on; any other lane is refused.
std::expected<void, std::string> stop_browser_trip(std::string_view lane);

std::string refusal(const std::optional<std::string>& code, std::string_view detail);
std::string refused(const back::Callback& callback, std::string_view detail, std::string_view expected_state);
std::string stale(std::string_view door, const std::optional<std::string>& state);

// n random bytes in unpadded base64url; "could not draw random bytes" when
// the random source fails.
std::expected<std::string, std::string> rand_b64(std::size_t n);
// Unpadded base64url of any bytes (the S256 challenge too).
std::string b64url(std::string_view bytes);
std::string challenge_of(std::string_view verifier);

std::string url_with(std::string_view base, const std::vector<std::pair<std::string, std::string>>& pairs);
std::string urlencode(std::string_view text);
std::string urldecode(std::string_view text);

// What a trip needs from the program around it.
struct Hands {
  // Opens an address in the user's default browser; the error is the
  // opener's own text.
  std::function<std::expected<void, std::string>(const std::string& url)> open;
  // Emits an event to every page; false when it could not be delivered.
  std::function<bool(std::string_view event, const Json& payload)> emit;
  // Brings the main window forward; may be empty.
  std::function<void()> show;
  std::chrono::milliseconds wait{std::chrono::seconds(300)};       // the whole browser trip
  std::chrono::milliseconds read_limit{std::chrono::seconds(10)};  // one connection's request line
  net::Limits limits{std::chrono::seconds(15), std::chrono::seconds(30)};
};

struct Door {
  std::string_view path;
  const back::Pages* pages;
  std::string_view purpose;
  std::string_view timeout_text;
  Turn& (*turn)();
};
extern const Door SLACK_TRIP, TEAMS_TRIP, MAILBOX_TRIP, CALENDAR_TRIP, WORK_CHECK_TRIP, LINK_TRIP;
extern const back::Pages SIGN_IN_PAGES;

// The door of calendar_authorize's purpose and of link_authorize's workOrgId.
const Door& calendar_door(const std::optional<std::string>& purpose);
const Door& link_door(const std::optional<std::string>& work_org_id);

// The product server's answers, read. The token form's: the access token,
// or the refusal as the page shows it.
std::expected<std::string, std::string> read_token_answer(std::uint16_t status, std::string_view body);
// The account's (a 2xx of /v1/me): its user.
std::expected<Json, std::string> read_account(std::string_view body);
// A door's: the web address to open in the browser.
std::expected<std::string, std::string> read_door_answer(std::uint16_t status, std::string_view body);

// {token, user, adopted}
std::expected<Json, std::string> sign_in(const Hands& hands, std::string_view api_base, std::string_view device_name,
                                         std::string_view provider, const std::optional<std::string>& ticket);

// POSTs the body to the door, opens the answered address and waits for the
// browser's return.
std::expected<back::Callback, std::string> through_browser(const Hands& hands, std::string_view api_base,
                                                           std::string_view token, const Door& door, Json body,
                                                           const std::optional<std::string>& ticket);

// {query}
std::expected<Json, std::string> calendar_authorize(const Hands& hands, std::string_view api_base,
                                                    std::string_view token, std::string_view provider,
                                                    const std::optional<std::string>& hint,
                                                    const std::optional<std::string>& purpose,
                                                    const std::optional<std::string>& want,
                                                    const std::optional<std::string>& ticket);
std::expected<Json, std::string> link_authorize(const Hands& hands, std::string_view api_base, std::string_view token,
                                                std::string_view provider, const std::optional<std::string>& ticket,
                                                const std::optional<std::string>& work_org_id);

}  // namespace signin
