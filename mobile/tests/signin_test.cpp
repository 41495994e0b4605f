// Browser-trip helpers, and the return's parsing and pages.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "mobile/signin.hpp"
#include "mobile/text.hpp"

using namespace std::chrono_literals;
using signin::back::Callback;

namespace {

// ---- helpers ---------------------------------------------------------------

TEST(SigninTexts, RandomTextsAreUnpaddedBase64url) {
  // Base64 carries 6 bits per character, so without padding n bytes need ceil(8n/6) characters: 16
  // bytes are 128 bits and give 22, 32 bytes give 43, and 48 bytes divide evenly into 64.
  for (auto [n, len] : {std::pair{48u, 64u}, {16u, 22u}, {32u, 43u}}) {
    auto r = signin::rand_b64(n);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), len);
    EXPECT_EQ(r->find_first_of("=+/"), std::string::npos) << *r;
  }
  // Two separate draws must differ; for 16 random bytes a chance match is too rare to make this
  // flaky.
  EXPECT_NE(*signin::rand_b64(16), *signin::rand_b64(16));
  // RFC 7636 appendix B.
  EXPECT_EQ(signin::challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Chosen to reach both characters that differ from plain base64: the bits of FB FF split into
  // 62, 63 and a zero-filled 60, which are "-", "_" and "8". Plain base64 would give "+/8=".
  EXPECT_EQ(signin::b64url("\xfb\xff"), "-_8");
}

TEST(SigninTexts, UrlWith) {
  EXPECT_EQ(signin::url_with("https://a.test/x", {}), "https://a.test/x?");
  EXPECT_EQ(signin::url_with("https://a.test/x?y=1", {{"k", "a b&c"}, {"k2", "~-._/"}}),
            "https://a.test/x?y=1?k=a%20b%26c&k2=~-._%2F");
  // Values are escaped byte by byte, so the two UTF-8 bytes of "é" become two escapes. The key is
  // copied as given, blank included, so only names that need no escaping suit it.
  EXPECT_EQ(signin::url_with("b", {{"a b", "é"}}), "b?a b=%C3%A9");
}

TEST(SigninTexts, Urldecode) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Decoding is a single pass: "%2b" yields a plus that is not then turned into a blank. A broken
  // escape stays as text and scanning goes on behind it, so "%4g%41" keeps "%4g" and still decodes
  // "%41" to "A". A byte that is not valid UTF-8, such as FF, comes out as U+FFFD.
  for (auto c : std::initializer_list<Case>{{"a+b%20c%2b", "a b c+"},
                                             {"100%", "100%"},
                                             {"%zz", "%zz"},
                                             {"%FF", "\xEF\xBF\xBD"},
                                             {"%4", "%4"},
                                             {"%4g%41", "%4gA"},
                                             {"%C3%A9", "\xC3\xA9"},
                                             {"", ""}})
    EXPECT_EQ(signin::urldecode(c.in), c.out) << c.in;
}

TEST(SigninTexts, RefusalRefusedStale) {
  // A code is put before the text with "|" only when it is present and not empty; otherwise the
  // text stands alone, with no leading bar.
  EXPECT_EQ(signin::refusal(std::nullopt, "d"), "d");
  EXPECT_EQ(signin::refusal(std::string(), "d"), "d");
  EXPECT_EQ(signin::refusal(std::string("c"), "d"), "c|d");

  Callback cb = signin::back::parse_query("error=access_denied&state=S&join=1");
  // With a matching state and a "join=" parameter, the raw query is appended behind the separator
  // byte 1F. The expected literal is split in two because the "e" of "error" is a hex digit and
  // would otherwise be read as part of the \x1F escape.
  EXPECT_EQ(signin::refused(cb, "denied by user", "S"),
            "access_denied|denied by user\x1F" "error=access_denied&state=S&join=1");
  // Same callback, but its state is not the expected one: the refusal is still worded, while the
  // query is withheld.
  EXPECT_EQ(signin::refused(cb, "denied by user", "T"), "access_denied|denied by user");
  // "join=" must begin a parameter, not sit inside one.
  Callback inside = signin::back::parse_query("error=e&state=S&xjoin=1");
  EXPECT_EQ(signin::refused(inside, "e", "S"), "e|e");
  Callback no_error = signin::back::parse_query("error_description=D&state=S");
  EXPECT_EQ(signin::refused(no_error, "D", "S"), "D");

  // Only the kind of mismatch is reported, "missing" or "other"; the state that came back is not
  // repeated in the text.
  EXPECT_EQ(signin::stale("sign-in", std::nullopt), "stale-return|door=sign-in state=missing");
  EXPECT_EQ(signin::stale("link", std::string("x")), "stale-return|door=link state=other");
}

TEST(SigninTexts, StopBrowserTripLanes) {
  // The turn counters outlive a single test, so the starting values are read first and the checks
  // below are relative to them.
  auto cal = signin::CALENDAR_TURN().value();
  auto link = signin::LINK_TURN().value();
  auto sign = signin::TURN().value();
  EXPECT_TRUE(signin::stop_browser_trip("calendar"));
  EXPECT_EQ(signin::CALENDAR_TURN().value(), cal + 1);
  EXPECT_TRUE(signin::stop_browser_trip("link"));
  EXPECT_EQ(signin::LINK_TURN().value(), link + 1);
  // Lane names match exactly, case included. The sign-in lane cannot be stopped by this call under
  // either spelling tried here.
  for (const char* lane : {"Calendar", "sign-in", "signin", "", "LINK"}) {
    auto r = signin::stop_browser_trip(lane);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("no browser trip called ") + lane);
  }
  // Refused names must leave the counters alone: sign-in never moved, and calendar moved once, by
  // its own stop.
  EXPECT_EQ(signin::TURN().value(), sign);
  EXPECT_EQ(signin::CALENDAR_TURN().value(), cal + 1);
  // A trip holding the number from before the stop no longer matches; the number after the bump is
  // the current one.
  EXPECT_TRUE(signin::still_mine(signin::LINK_TURN(), link + 1));
}

TEST(SigninTexts, DoorsByPurpose) {
  // Addresses are compared, not contents, because callers must get the shared trip object itself
  // and not a lookalike copy.
  EXPECT_EQ(&signin::calendar_door(std::string("teams")), &signin::TEAMS_TRIP);
  EXPECT_EQ(&signin::calendar_door(std::string("slack")), &signin::SLACK_TRIP);
  EXPECT_EQ(&signin::calendar_door(std::string("mailbox")), &signin::MAILBOX_TRIP);
  // The purpose is case-sensitive, and an unknown one falls back to the plain calendar trip, just
  // as an absent one does.
  EXPECT_EQ(&signin::calendar_door(std::string("Teams")), &signin::CALENDAR_TRIP);
  EXPECT_EQ(&signin::calendar_door(std::nullopt), &signin::CALENDAR_TRIP);
  EXPECT_EQ(&signin::link_door(std::string("")), &signin::WORK_CHECK_TRIP);
  EXPECT_EQ(&signin::link_door(std::nullopt), &signin::LINK_TRIP);
  // Both trips point to one set of pages, so a change to the calendar wording also shows after a
  // mailbox trip.
  EXPECT_EQ(signin::MAILBOX_TRIP.pages, signin::CALENDAR_TRIP.pages);
}

// ---- the return --------------------------------------------------------------

TEST(SigninBack, ParseQuery) {
  struct Case {
    const char* query;
    std::optional<std::string> code, state, description, error;
  };
  using O = std::optional<std::string>;
  // The rows fix these rules: a repeated parameter keeps its last value, so code ends as "c+d";
  // "error_description" wins over "error" in either order; the link and slack errors fill only the
  // description, never the error; a name without "=" gives an empty value; names are
  // case-sensitive, so "Code" is ignored.
  for (const auto& c : std::initializer_list<Case>{
           {"", O(), O(), O(), O()},
           {"code=a+b&code=c%2Bd&state=s", O("c+d"), O("s"), O(), O()},
           {"error=E", O(), O(), O("E"), O("E")},
           {"link_error=L", O(), O(), O("L"), O()},
           {"error_description=D&error=E", O(), O(), O("D"), O("E")},
           {"error=E&error_description=D", O(), O(), O("D"), O("E")},
           {"slack_error=S&link_error=L", O(), O(), O("S"), O()},
           {"&&code&=x&Code=1", O(""), O(), O(), O()},
           {"code=100%&state=%zz", O("100%"), O("%zz"), O(), O()},
       }) {
    Callback cb = signin::back::parse_query(c.query);
    // The query is kept undecoded, since refused() hands it on as it arrived.
    EXPECT_EQ(cb.query, c.query);
    EXPECT_EQ(cb.code, c.code) << c.query;
    EXPECT_EQ(cb.state, c.state) << c.query;
    EXPECT_EQ(cb.description, c.description) << c.query;
    EXPECT_EQ(cb.error, c.error) << c.query;
  }
}

TEST(SigninBack, PageBytes) {
  // This is a whole HTTP response, not just HTML. It has no Content-Length, so the "Connection:
  // close" header matters: the browser takes the end of the connection as the end of the page.
  EXPECT_EQ(signin::back::page("Hi."),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n"
            "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Nupi</title></head>"
            "<body style=\"background:#0e0f13;color:#e8e6e1;font:16px/1.6 -apple-system,system-ui,sans-serif;"
            "display:grid;place-items:center;height:100vh;margin:0\"><p>Hi.</p>");
  EXPECT_EQ(signin::SIGN_IN_PAGES.callback_path, "/callback");
  // The message paragraph is the last thing in a page, which is why ends_with is enough here;
  // markup added after it would break these checks.
  EXPECT_TRUE(signin::SIGN_IN_PAGES.ok.ends_with("<p>Nupi is finishing signing you in. You can close this tab.</p>"));
  EXPECT_TRUE(signin::LINK_TRIP.pages->fail.ends_with("<p>That way to sign in was not added. You can close this tab.</p>"));
  EXPECT_EQ(signin::back::NOT_FOUND.size(), 45u);
}

}  // namespace

TEST(SigninAnswers, TheTokenAnswerGivesTheTokenOrTheRefusal) {
  // The brackets balance, so the body built from this is well-formed JSON; its refusal comes from
  // the nesting depth, not from a syntax error.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  struct Case {
    std::uint16_t status;
    std::string body;
    bool ok;
    std::string out;  // the token or the error
  } cases[] = {
      {200, R"({"access_token":"tok-1","token_type":"bearer"})", true, "tok-1"},
      {201, R"({"access_token":""})", true, ""},
      {200, R"({"access_token":7})", false, "no-access-token|the server returned no access token"},
      {200, R"({"access_token":"a","access_token":"b"})", false, "no-access-token|the server returned no access token"},
      {200, R"({"access_token":"a","x":)" + deep + "}", false, "no-access-token|the server returned no access token"},
      {200, "", false, "no-access-token|the server returned no access token"},
      {400, R"({"error":"invalid_grant","error_description":"code used"})", false, "invalid_grant|code used"},
      {400, R"({"error":"invalid_grant"})", false, "invalid_grant|invalid_grant"},
      {400, R"({"error_description":"no"})", false, "no"},
      {401, R"({"error":5})", false, R"({"error":5})"},
      {500, "", false, "the server answered " + mobile::text::status_line(500)},
      {502, std::string(250, 'x'), false, std::string(200, 'x')},
      {502, "bad \xff gateway", false, "bad \xEF\xBF\xBD gateway"},
  };
  for (const auto& c : cases) {
    // Success needs a 2xx status and a single "access_token" that is a string; a number or a
    // repeated key is refused. On other statuses a lone error code doubles as its own description,
    // "invalid_grant|invalid_grant". An error that is not a string falls back to the raw body, cut
    // to 200 bytes with no ellipsis and with bad UTF-8 replaced, and an empty body to the status
    // line.
    auto got = signin::read_token_answer(c.status, c.body);
    ASSERT_EQ(got.has_value(), c.ok) << c.status << " " << c.body;
    EXPECT_EQ(c.ok ? *got : got.error(), c.out) << c.status << " " << c.body;
  }
}

TEST(SigninAnswers, TheAccountAndTheDoorAnswers) {
  auto user = signin::read_account(R"({"user":{"id":"u1","email":"a@b.c"},"plan":"free"})");
  ASSERT_TRUE(user.has_value());
  // Only the inner object is returned; siblings such as "plan" are dropped.
  EXPECT_EQ(*user, signin::Json::parse(R"({"id":"u1","email":"a@b.c"})"));
  struct Bad {
    std::string body;
    std::string error;
  } bad_accounts[] = {
      {"", "signed in, but could not read the account: the answer is not JSON"},
      {R"({"user":1,"user":2})", "signed in, but could not read the account: the answer is not JSON"},
      {std::string(100'000, '['), "signed in, but could not read the account: the answer is not JSON"},
      {R"(["user"])", "the server described no user"},
      {R"({"name":"x"})", "the server described no user"},
  };
  // A repeated key counts as not JSON, so there is no choice between two users. The 100,000 open
  // brackets must end in an error as well, not in exhausted stack. Valid JSON without a "user"
  // member gets the other message, also when "user" is merely an array element.
  for (const auto& c : bad_accounts) {
    auto got = signin::read_account(c.body);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error(), c.error) << c.body;
  }

  struct Door {
    std::uint16_t status;
    std::string body;
    bool ok;
    std::string out;
  } doors[] = {
      {200, R"({"url":"https://slack.example/oauth?x=1"})", true, "https://slack.example/oauth?x=1"},
      {200, R"({"url":"HTTP://cal.example/"})", true, "HTTP://cal.example/"},
      {200, R"({"url":"file:///etc/passwd"})", false, "the server did not say where to go"},
      {200, R"({"url":"javascript:x"})", false, "the server did not say where to go"},
      {200, R"({"url":"no-scheme"})", false, "the server did not say where to go"},
      {200, R"({"where":"https://x/"})", false, "the server did not say where to go"},
      {200, "not json", false, "the server did not say where to go"},
      {403, R"({"error":"not-allowed|the plan has no calendars"})", false, "not-allowed|the plan has no calendars"},
      {403, R"({"error":["x"]})", false, "the server answered " + mobile::text::status_line(403)},
      {503, "", false, "the server answered " + mobile::text::status_line(503)},
  };
  for (const auto& c : doors) {
    auto got = signin::read_door_answer(c.status, c.body);
    ASSERT_EQ(got.has_value(), c.ok) << c.status << " " << c.body;
    EXPECT_EQ(c.ok ? *got : got.error(), c.out) << c.status << " " << c.body;
  }
}
