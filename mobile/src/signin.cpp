#include "mobile/signin.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include <fmt/format.h>

#include "base/records.hpp"
#include "mobile/text.hpp"

namespace signin {

namespace {

constexpr std::string_view CLIENT_ID = "nupi-desktop";
// Errors with a code are texts of the form code|detail, here with a why= as the detail.
constexpr std::string_view SUPERSEDED = "canceled|why=superseded";

// Set by end_trips and not cleared again, so from then on go() refuses a trip before a browser
// opens.
std::atomic<bool> ENDING{false};

// The path has to match the one in pages_of. sign_in must send the very same text in the authorize
// address and in the token form, because an OAuth server compares the two.
std::string redirect_for(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/callback", port); }

bool is_2xx(std::uint16_t s) { return s >= 200 && s <= 299; }

// The parser's message is dropped; callers have their own texts for an unreadable answer.
std::optional<Json> json_of(std::string_view body) {
  auto j = base::records::parse(body);
  if (!j) return std::nullopt;
  return std::move(*j);
}

// Empty for each way the text can be missing: no JSON, not an object, no such key, or a value of
// another type. Callers so need a single test.
std::optional<std::string> string_member(const std::optional<Json>& j, const char* key) {
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find(key);
  if (it == j->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The first `n` characters of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  // Takes a first byte and then its continuation bytes, those of the form 10xxxxxx, so a character
  // is not split: the first character of "éa" is two bytes.
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(text.substr(0, i));
}

bool web_address(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "http" || scheme == "https";
}

std::string unreached(std::string_view text, const net::Failure& f) { return fmt::format("{}: {}", text, net::why(f)); }

// Opens the address, or offers it to the pages when no browser starts.
std::expected<void, std::string> open_or_offer(const Hands& hands, std::string_view purpose, const std::string& url,
                                               const std::optional<std::string>& ticket) {
  // A missing opener counts as one that failed, which leads to the offer below.
  auto opened = hands.open ? hands.open(url) : std::expected<void, std::string>(std::unexpected("no opener"));
  if (opened) {
    // A browser that started may still show nothing: the pages keep the
    // address, to offer it by hand if nothing comes back.
    if (hands.emit) {
      Json waiting;
      waiting["ticket"] = ticket ? Json(*ticket) : Json(nullptr);
      waiting["url"] = url;
      (void)hands.emit("nupi://signin-waiting", waiting);
    }
    return {};
  }
  Json offer;
  offer["ticket"] = ticket ? Json(*ticket) : Json(nullptr);
  offer["url"] = url;
  offer["why"] = opened.error();
  // The offer counts only if emit reports success. With no emit, or one that fails, nobody has the
  // address and the trip ends with the opener's error.
  if (hands.emit && hands.emit("nupi://signin-link", offer)) return {};
  return std::unexpected(fmt::format("could not open a browser to {}: {}", purpose, opened.error()));
}

// Opens or offers the address, then waits for the return, the deadline or a
// newer turn.
std::expected<back::Callback, std::string> go(const Hands& hands, back::Back& listener,
                                              const std::optional<std::string>& ticket, const std::string& url,
                                              std::string_view purpose, const back::Pages& pages,
                                              std::string_view timeout_text, std::uint64_t turn,
                                              Turn::Subscription& sub,
                                              const std::optional<std::string>& state = std::nullopt) {
  // Tested before the browser opens, so quitting does not send the user to a page with no listener
  // behind it. Each return from go() closes the listener first.
  if (ENDING) {
    listener.close();
    return std::unexpected(std::string(QUITTING));
  }
  if (auto r = open_or_offer(hands, purpose, url, ticket); !r) {
    listener.close();
    return std::unexpected(r.error());
  }
  // The clock starts once the address is out, so a slow browser start does not use up the wait.
  auto deadline = std::chrono::steady_clock::now() + hands.wait;
  // A return that does not bring this trip's state back is some other
  // process's: it is answered and the trip keeps waiting for its own.
  std::function<bool(const back::Callback&)> ours;
  if (state) ours = [&](const back::Callback& cb) { return cb.state == state; };
  // sub.fd() wakes the wait and the predicate tells whether to stop. The fd also becomes readable
  // from this trip's own take(), so being woken does not by itself mean being replaced.
  auto r = back::wait_for_callback(listener, pages, deadline, hands.read_limit, sub.fd(),
                                   [&] { return sub.replaced(turn) || ENDING; }, ours);
  listener.close();
  if (!r) return std::unexpected(r.error());
  // The order matters. A callback that did arrive wins, and ENDING comes before Replaced because
  // end_trips also takes a turn, so quitting would otherwise be told as superseded.
  if (r->callback) return std::move(*r->callback);
  if (ENDING) return std::unexpected(std::string(QUITTING));
  if (r->ended == back::Ended::Replaced) return std::unexpected(std::string(SUPERSEDED));
  return std::unexpected(std::string(timeout_text));
}

net::Request request(std::string method, std::string url) {
  net::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

}  // namespace

// ---- turns ---------------------------------------------------------------

std::uint64_t Turn::take() {
  // The lock covers the count and the writes, so a Subscription cannot close its fd in between. An
  // eventfd takes eight bytes and adds them to its counter. It is non-blocking, so a full one
  // cannot hold up the lock, and that failed write can be ignored because the fd is readable
  // already.
  std::lock_guard l(m_);
  ++value_;
  std::uint64_t one = 1;
  for (int fd : waiters_) (void)!::write(fd, &one, sizeof one);
  return value_;
}

std::uint64_t Turn::value() const {
  std::lock_guard l(m_);
  return value_;
}

Turn::Subscription::Subscription(Turn& turn) : turn_(turn) {
  // If the system gives no eventfd, fd_ is negative and is not registered, so take() does not
  // write to it.
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::lock_guard l(turn_.m_);
  if (fd_ >= 0) turn_.waiters_.push_back(fd_);
}

Turn::Subscription::~Subscription() {
  {
    // Taken off the list under the lock before it is closed. Otherwise take() could write to a
    // number the system has since given to another file.
    std::lock_guard l(turn_.m_);
    std::erase(turn_.waiters_, fd_);
  }
  if (fd_ >= 0) ::close(fd_);
}

// Built on first use, so the start order of static objects does not matter. Separate counters let
// a sign-in, a calendar trip and a link trip run side by side, while a second trip on the same
// counter replaces the first.
Turn& TURN() {
  static Turn t;
  return t;
}
Turn& CALENDAR_TURN() {
  static Turn t;
  return t;
}
Turn& LINK_TURN() {
  static Turn t;
  return t;
}

// Asked after slow requests, to drop the work of a trip that a newer one has replaced.
bool still_mine(const Turn& counter, std::uint64_t turn) { return counter.value() == turn; }

void end_trips() {
  // Set before the turns are taken, so a trip woken by take() already finds it true and reports
  // quitting.
  ENDING = true;
  for (Turn* t : {&TURN(), &CALENDAR_TURN(), &LINK_TURN()}) t->take();
}

// The calendar lane also ends Slack, Teams and mailbox trips, since their doors share its counter.
// Signing in has no lane here, and an unknown name is an error that takes no turn.
std::expected<void, std::string> stop_browser_trip(std::string_view lane) {
  if (lane == "link") {
    LINK_TURN().take();
    return {};
  }
  if (lane == "calendar") {
    CALENDAR_TURN().take();
    return {};
  }
  return std::unexpected(fmt::format("no browser trip called {}", lane));
}

// ---- texts ---------------------------------------------------------------

std::string refusal(const std::optional<std::string>& code, std::string_view detail) {
  // Code access_denied with detail "not now" gives "access_denied|not now"; a missing or empty
  // code gives the detail alone.
  if (code && !code->empty()) return fmt::format("{}|{}", *code, detail);
  return std::string(detail);
}

// The query is added, behind a 0x1F separator, only when the state is this trip's own and a
// parameter begins with join=. A return with a foreign state so gets none of its query into the
// text.
std::string refused(const back::Callback& callback, std::string_view detail, std::string_view expected_state) {
  std::string text = refusal(callback.error, detail);
  if (callback.state && *callback.state == expected_state) {
    std::string_view q = callback.query;
    bool join = false;
    std::size_t start = 0;
    // Walks the pieces between the & signs. For error=x&join=a they start at 0 and 8, and the
    // second ends the loop. After the last piece start lies past q.size(), which ends it too.
    // Matching at the start of a piece keeps rejoin=1 from counting.
    while (start <= q.size() && !join) {
      auto amp = q.find('&', start);
      auto piece = q.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      join = piece.starts_with("join=");
      start = amp == std::string_view::npos ? q.size() + 1 : amp + 1;
    }
    if (join) {
      text += '\x1F';
      text += callback.query;
    }
  }
  return text;
}

// Tells whether the state was absent or different, but does not show its value.
std::string stale(std::string_view door, const std::optional<std::string>& state) {
  return fmt::format("stale-return|door={} state={}", door, state ? "other" : "missing");
}

// ---- randomness and addresses ---------------------------------------------

std::string b64url(std::string_view bytes) {
  // The alphabet ends in - and _ and no = padding is written, so the text can stand in an address
  // as it is. Three bytes give four characters, a leftover pair three and a leftover byte two: the
  // single byte 0xFF gives 63 and 48, which is "_w".
  static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (s[i] << 16) | (s[i + 1] << 8) | s[i + 2];
    out += A[(v >> 18) & 63];
    out += A[(v >> 12) & 63];
    out += A[(v >> 6) & 63];
    out += A[v & 63];
  }
  if (bytes.size() - i == 1) {
    unsigned v = s[i] << 16;
    out += A[(v >> 18) & 63];
    out += A[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    unsigned v = (s[i] << 16) | (s[i + 1] << 8);
    out += A[(v >> 18) & 63];
    out += A[(v >> 12) & 63];
    out += A[(v >> 6) & 63];
  }
  return out;
}

// n counts random bytes, not characters: 16 bytes give 22 characters and 48 give 64. If RAND_bytes
// does not report 1 the buffer is not used, as it might be guessable.
std::expected<std::string, std::string> rand_b64(std::size_t n) {
  std::string bytes(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1)
    return std::unexpected(std::string("could not draw random bytes"));
  return b64url(bytes);
}

// Hashes the verifier's text as it will be sent, not the random bytes behind it, because the
// server repeats the same step on the text it gets. The 32 bytes of SHA-256 give 43 characters.
std::string challenge_of(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  return b64url(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string urlencode(std::string_view text) { return upload::urlencode(text); }

// Only values are encoded, so keys must be plain already, and base must not hold a ? yet. The
// pairs a=1 and b=2 give base?a=1&b=2.
std::string url_with(std::string_view base, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string joined;
  for (const auto& [k, v] : pairs) {
    if (!joined.empty()) joined += '&';
    joined += k;
    joined += '=';
    joined += urlencode(v);
  }
  return fmt::format("{}?{}", base, joined);
}

// A + becomes a blank, and a % without two hex digits behind it stays as written: %41+b gives "A
// b" and 100% stays 100%. back::lossy runs once over all the bytes at the end, so a character
// written as several %XX is seen whole.
std::string urldecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
               hex(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return back::lossy(bytes);
}

// ---- pages and doors -------------------------------------------------------

namespace {
back::Pages pages_of(std::string_view ok, std::string_view fail) {
  return back::Pages{"/callback", back::page(ok), back::page(fail)};
}
const back::Pages SLACK_PAGES = pages_of("Nupi is connecting Slack. You can close this tab.",
                                         "Slack was not connected. Nupi says why — you can close this tab.");
const back::Pages TEAMS_PAGES =
    pages_of("Nupi is connecting Microsoft Teams. You can close this tab.",
             "Microsoft Teams was not connected. Nupi says why — you can close this tab.");
const back::Pages CALENDAR_PAGES = pages_of("Nupi is connecting your calendar. You can close this tab.",
                                            "The calendar was not connected. Nupi says why — you can close this tab.");
const back::Pages LINK_PAGES = pages_of("Nupi is adding this way to sign in. You can close this tab.",
                                        "That way to sign in was not added. You can close this tab.");
}  // namespace

const back::Pages SIGN_IN_PAGES = pages_of("Nupi is finishing signing you in. You can close this tab.",
                                           "Signing in did not work. Nupi says why — you can close this tab.");

// A Door holds the function that returns its counter, not the counter, so building these constants
// touches no Turn. The first four share CALENDAR_TURN, so starting one replaces a running trip of
// another.
const Door SLACK_TRIP{"/v1/me/summary-hook/slack", &SLACK_PAGES, "connect Slack",
                      "connecting Slack timed out — try again", &CALENDAR_TURN};
const Door TEAMS_TRIP{"/v1/teams/connect", &TEAMS_PAGES, "let Nupi read your Teams meetings",
                      "connecting Microsoft Teams timed out — try again", &CALENDAR_TURN};
const Door MAILBOX_TRIP{"/v1/mailbox/connect", &CALENDAR_PAGES, "let Nupi send from your mailbox",
                        "connecting your mailbox timed out — try again", &CALENDAR_TURN};
const Door CALENDAR_TRIP{"/v1/calendars/connect", &CALENDAR_PAGES, "connect a calendar",
                         "connecting the calendar timed out — try again", &CALENDAR_TURN};
const Door WORK_CHECK_TRIP{"/v1/identities", &SIGN_IN_PAGES, "sign in with a work account",
                           "signing in with the work account timed out — try again", &LINK_TURN};
const Door LINK_TRIP{"/v1/identities", &LINK_PAGES, "add a way to sign in",
                     "adding a way to sign in timed out — try again", &LINK_TURN};

// A missing or unknown purpose falls through to the plain calendar trip and is not an error.
const Door& calendar_door(const std::optional<std::string>& purpose) {
  if (purpose == "teams") return TEAMS_TRIP;
  if (purpose == "slack") return SLACK_TRIP;
  if (purpose == "mailbox") return MAILBOX_TRIP;
  return CALENDAR_TRIP;
}

// Both doors post to the same path and share a counter; the choice changes the pages and the
// texts. Presence alone decides, so an empty id still picks the work check.
const Door& link_door(const std::optional<std::string>& work_org_id) {
  return work_org_id ? WORK_CHECK_TRIP : LINK_TRIP;
}

// ---- the server's answers ----------------------------------------------------

std::expected<std::string, std::string> read_token_answer(std::uint16_t status, std::string_view body) {
  auto answer = json_of(body);
  if (!is_2xx(status)) {
    auto error = string_member(answer, "error");
    auto description = string_member(answer, "error_description");
    // Error invalid_grant with description "expired" gives "invalid_grant|expired". Without a
    // description the error stands in both places.
    if (error || description) return std::unexpected(refusal(error, description ? *description : *error));
    // An empty refusal still says what happened.
    if (body.empty()) return std::unexpected("the server answered " + mobile::text::status_line(status));
    // A refusal with neither member shows its own body, cut to 200 characters, after bytes that
    // are not UTF-8 went through back::lossy, so the cut works on whole characters.
    return std::unexpected(first_chars(mobile::text::valid_utf8(body) ? std::string(body) : back::lossy(body), 200));
  }
  auto token = string_member(answer, "access_token");
  if (!token) return std::unexpected(std::string("no-access-token|the server returned no access token"));
  return *token;
}

std::expected<Json, std::string> read_account(std::string_view body) {
  auto account = json_of(body);
  if (!account) return std::unexpected(std::string("signed in, but could not read the account: the answer is not JSON"));
  // Only the presence of `user` is tested; its content goes to the caller as it came.
  if (!account->is_object() || !account->contains("user"))
    return std::unexpected(std::string("the server described no user"));
  return std::move((*account)["user"]);
}

std::expected<std::string, std::string> read_door_answer(std::uint16_t status, std::string_view body) {
  auto answer = json_of(body);
  if (!is_2xx(status)) {
    if (auto e = string_member(answer, "error")) return std::unexpected(*e);
    return std::unexpected("the server answered " + mobile::text::status_line(status));
  }
  auto url = string_member(answer, "url");
  // Only a web address goes to the browser.
  if (!url || !web_address(*url)) return std::unexpected(std::string("the server did not say where to go"));
  return *url;
}

// ---- sign-in ----------------------------------------------------------------

std::expected<Json, std::string> sign_in(const Hands& hands, std::string_view api_base, std::string_view device_name,
                                         std::string_view provider, const std::optional<std::string>& ticket) {
  const std::string base(mobile::text::trim_slashes(api_base));
  // The token form carries the verifier: never to a plain outside address.
  if (auto ok = net::check_server(base); !ok) return std::unexpected(ok.error());

  // Subscribed before the turn is taken, so a newer turn cannot slip in unnoticed between the two.
  // Both come after the address check, so a refused address does not end a trip already running.
  Turn::Subscription sub(TURN());
  const std::uint64_t turn = TURN().take();
  auto listener = back::open_back();
  if (!listener) return std::unexpected(listener.error());

  const std::string redirect = redirect_for(listener->port());
  // The verifier stays out of the browser, which sees only its hash, and first leaves this process
  // in the token form. The state ties a return to this trip.
  auto verifier = rand_b64(48);
  if (!verifier) return std::unexpected(verifier.error());
  auto state = rand_b64(16);
  if (!state) return std::unexpected(state.error());
  const std::string authorize = url_with(base + "/oauth/authorize", {{"client_id", std::string(CLIENT_ID)},
                                                                     {"redirect_uri", redirect},
                                                                     {"response_type", "code"},
                                                                     {"code_challenge", challenge_of(*verifier)},
                                                                     {"code_challenge_method", "S256"},
                                                                     {"state", *state},
                                                                     {"provider", std::string(provider)}});

  auto cb = go(hands, *listener, ticket, authorize, "sign in", SIGN_IN_PAGES, "signing in timed out — try again",
               turn, sub, *state);
  if (!cb) return std::unexpected(cb.error());
  // Called for a refusal as well as for a code. A timeout, a replaced trip or quitting has already
  // left above.
  if (hands.show) hands.show();

  // A refusal is told before the state is judged here; refused() makes its own state test before
  // it passes on the query.
  if (cb->description) return std::unexpected(refused(*cb, *cb->description, *state));
  if (!cb->state || *cb->state != *state) return std::unexpected(stale("sign-in", cb->state));
  if (!cb->code) return std::unexpected(std::string("no-auth-code|the sign-in returned no authorization code"));

  auto client = net::Client::make(hands.limits);
  if (!client) return std::unexpected("cannot build an http client: " + net::why(client.error()));

  net::Request form = request("POST", base + "/oauth/token");
  form.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
  // Each value is encoded on its own, since an & or = inside the device name or the code would
  // otherwise split the form.
  form.body = fmt::format("grant_type=authorization_code&code={}&code_verifier={}&client_id={}&redirect_uri={}"
                          "&device_name={}",
                          urlencode(*cb->code), urlencode(*verifier), urlencode(CLIENT_ID), urlencode(redirect),
                          urlencode(device_name));
  auto got = client->send(form);
  if (!got) return std::unexpected(unreached("could not reach the server", got.error()));
  auto token = read_token_answer(got->status, got->body);
  if (!token) return std::unexpected(token.error());

  // Only the token is read from the first answer, so a second request asks whose it is. If that
  // fails, the token is dropped and the whole sign-in fails.
  net::Request me = request("GET", base + "/v1/me");
  me.headers.emplace_back("authorization", "Bearer " + *token);
  auto who = client->send(me);
  if (!who) return std::unexpected("signed in, but could not read the account: " + net::why(who.error()));
  if (!is_2xx(who->status))
    return std::unexpected("no-identity|signed in, but the server would not say who: " +
                           mobile::text::status_line(who->status));
  auto user = read_account(who->body);
  if (!user) return std::unexpected(user.error());
  // A newer sign-in may have begun during the two requests. Without this test the older one would
  // still hand out its token and user.
  if (!still_mine(TURN(), turn)) return std::unexpected(std::string(SUPERSEDED));

  Json out;
  out["token"] = *token;
  out["user"] = std::move(*user);
  out["adopted"] = 0;
  return out;
}

// ---- doors --------------------------------------------------------------------

std::expected<back::Callback, std::string> through_browser(const Hands& hands, std::string_view api_base,
                                                           std::string_view token, const Door& door, Json body,
                                                           const std::optional<std::string>& ticket) {
  const std::string base(mobile::text::trim_slashes(api_base));
  // The door request carries the account token.
  if (auto ok = net::check_server(base); !ok) return std::unexpected(ok.error());
  // Client::send would refuse such a token too, but only after a turn was taken, which would have
  // ended a running trip for nothing.
  if (!net::clean_header_value(token)) return std::unexpected(std::string("the account token holds a line break"));

  Turn& counter = door.turn();
  Turn::Subscription sub(counter);
  const std::uint64_t turn = counter.take();
  auto listener = back::open_back();
  if (!listener) return std::unexpected(listener.error());

  // Written here over anything the caller put under these names, because the port is known only
  // once the listener is open.
  body["client_id"] = CLIENT_ID;
  body["redirect_uri"] = redirect_for(listener->port());
  // Keys in alphabetical order.
  nlohmann::json sorted = nlohmann::json(body);

  auto client = net::Client::make(hands.limits);
  if (!client) return std::unexpected("cannot build an http client: " + net::why(client.error()));
  net::Request post = request("POST", base + std::string(door.path));
  post.headers.emplace_back("authorization", "Bearer " + std::string(token));
  post.headers.emplace_back("content-type", "application/json");
  post.body = sorted.dump();
  auto got = client->send(post);
  if (!got) return std::unexpected(unreached("could not reach the server", got.error()));
  auto url = read_door_answer(got->status, got->body);
  if (!url) return std::unexpected(url.error());
  // The door request can take a while; without this test a trip replaced in the meantime would
  // still open its page in the browser.
  if (!still_mine(counter, turn)) return std::unexpected(std::string(SUPERSEDED));

  auto cb = go(hands, *listener, ticket, *url, door.purpose, *door.pages, door.timeout_text, turn, sub);
  if (!cb) return std::unexpected(cb.error());
  if (hands.show) hands.show();
  return cb;
}

std::expected<Json, std::string> calendar_authorize(const Hands& hands, std::string_view api_base,
                                                    std::string_view token, std::string_view provider,
                                                    const std::optional<std::string>& hint,
                                                    const std::optional<std::string>& purpose,
                                                    const std::optional<std::string>& want,
                                                    const std::optional<std::string>& ticket) {
  // An absent hint or want is sent as null, not left out. The purpose is not sent: it only picks
  // the door.
  Json body;
  body["provider"] = provider;
  body["hint"] = hint ? Json(*hint) : Json(nullptr);
  body["want"] = want ? Json(*want) : Json(nullptr);
  auto cb = through_browser(hands, api_base, token, calendar_door(purpose), std::move(body), ticket);
  if (!cb) return std::unexpected(cb.error());
  Json out;
  // The query is not interpreted here, so a refusal from the provider also comes back as a normal
  // result, and the caller has to read it out.
  out["query"] = cb->query;
  return out;
}

std::expected<Json, std::string> link_authorize(const Hands& hands, std::string_view api_base, std::string_view token,
                                                std::string_view provider, const std::optional<std::string>& ticket,
                                                const std::optional<std::string>& work_org_id) {
  // Goes to the server inside the door request and has to come back with the callback. A return
  // with another state, or none, is refused as stale, and its query is not handed on.
  auto state = rand_b64(16);
  if (!state) return std::unexpected(state.error());
  Json body;
  body["provider"] = provider;
  body["state"] = *state;
  body["work_org_id"] = work_org_id ? Json(*work_org_id) : Json(nullptr);
  auto cb = through_browser(hands, api_base, token, link_door(work_org_id), std::move(body), ticket);
  if (!cb) return std::unexpected(cb.error());
  if (!cb->state || *cb->state != *state) return std::unexpected(stale("link", cb->state));
  Json out;
  out["query"] = cb->query;
  return out;
}

}  // namespace signin
