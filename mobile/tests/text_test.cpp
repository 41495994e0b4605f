// Failure wording, cuts and encoders.
#include <gtest/gtest.h>

#include "mobile/net.hpp"
#include "mobile/text.hpp"
#include "mobile/upload.hpp"

using mobile::text::cut;

namespace {
// Three bytes in UTF-8. It is added after the cut, so a shortened text can be three bytes longer
// than its limit.
const std::string ELLIPSIS = "\xE2\x80\xA6";
}

TEST(Cut, KeepsShortTextsAndCutsOnCharacterBoundaries) {
  // The limit is inclusive: 180 bytes pass untouched, and one more byte brings the cut and the
  // ellipsis.
  EXPECT_EQ(cut(std::string(180, 'a'), 180), std::string(180, 'a'));
  EXPECT_EQ(cut(std::string(181, 'a'), 180), std::string(180, 'a') + ELLIPSIS);
  // "ж" is two bytes: 91 of them are 182 bytes, so byte 180 ends a character.
  std::string cyr;
  for (int i = 0; i < 91; ++i) cyr += "ж";
  EXPECT_EQ(cut(cyr, 180).size(), 180u + 3u);
  // With one leading ASCII byte, byte 180 falls inside a character: cut at 179.
  EXPECT_EQ(cut("a" + cyr, 180).size(), 179u + 3u);
  EXPECT_EQ(cut("", 0), "");
}

TEST(Why, PhrasesByFirstMatchingKind) {
  struct Case {
    net::Failure f;
    std::string want;
  } cases[] = {
      {{.building = true, .connecting = true, .causes = {"bad header"}}, "could not be built: bad header"},
      {{.connecting = true, .timed_out = true, .causes = {"refused"}}, "could not connect: refused"},
      {{.timed_out = true}, "timed out"},
      {{.causes = {"reset by peer"}}, "no answer: reset by peer"},
      {{.causes = {""}}, "no answer"},
  };
  // The flags are tried in the order building, connecting, timed out, and the first one set picks
  // the phrase, so a refused connection that also timed out reads "could not connect". With none
  // set it is "no answer". Causes follow after colons.
  for (const auto& c : cases) EXPECT_EQ(net::why(c.f), c.want);
}

TEST(Why, DropsRepeatedAndContainedCauses) {
  net::Failure f{.timed_out = true,
                 .causes = {"operation timed out", "operation timed out", "timed out", "deadline passed"}};
  // The second "operation timed out" is a repeat, and the bare "timed out" is already contained in
  // what was said, so both go. Containment counts one way only: the longer first cause stays
  // although it includes the opening phrase.
  EXPECT_EQ(net::why(f), "timed out: operation timed out: deadline passed");
}

TEST(Why, CutsEachCauseAndTheWholeLine) {
  net::Failure one{.causes = {std::string(181, 'x')}};
  EXPECT_EQ(net::why(one), "no answer: " + std::string(180, 'x') + ELLIPSIS);

  net::Failure many;
  // Each cause is 170 bytes, below the 180-byte limit for one cause, and uses its own letter so
  // none is dropped as a repeat. Eight of them make 1360 bytes, so only the limit on the whole
  // line can shorten this.
  for (char c = 'a'; c <= 'h'; ++c) many.causes.push_back(std::string(170, c));
  std::string line = net::why(many);
  // 900 bytes of text plus the three of the ellipsis.
  EXPECT_LE(line.size(), 903u);
  EXPECT_TRUE(line.ends_with(ELLIPSIS));
}

TEST(Why, RewritesHttpBeforeADigitOnly) {
  struct Case {
    std::string cause, want;
  } cases[] = {
      {"got HTTP 503 back", "no answer: got HTTP-503 back"},
      {"HTTP /1.1 oddity", "no answer: HTTP /1.1 oddity"},
      {"ends with HTTP ", "no answer: ends with HTTP "},
      {"HTTP HTTP 4", "no answer: HTTP HTTP-4"},
  };
  // "HTTP " becomes "HTTP-" only when a digit comes next. In "HTTP HTTP 4" the first is followed
  // by a letter and stays, and a trailing "HTTP " has nothing after it and stays too.
  for (const auto& c : cases) EXPECT_EQ(net::why(net::Failure{.causes = {c.cause}}), c.want) << c.cause;
}

TEST(Classify, ClassesAndTexts) {
  using upload::FaultKind;
  struct Case {
    std::uint16_t status;
    std::string body;
    FaultKind kind;
    std::string text;
  } cases[] = {
      {409, "this belongs to another account", FaultKind::Rejected,
       "upload rejected: HTTP 409 Conflict: this belongs to another account"},
      {409, "parts moved on", FaultKind::Conflict, "parts moved on"},
      {413, "big", FaultKind::TooLarge, "upload rejected: HTTP 413 Payload Too Large: big"},
      {401, "", FaultKind::Rejected, "upload rejected: HTTP 401 Unauthorized: "},
      {404, "no", FaultKind::Rejected, "upload rejected: HTTP 404 Not Found: no"},
      {410, "", FaultKind::Rejected, "upload rejected: HTTP 410 Gone: "},
      {422, "x", FaultKind::Rejected, "upload rejected: HTTP 422 Unprocessable Entity: x"},
      {302, "", FaultKind::Failed, "upload failed: HTTP 302 Found: "},
      {500, "", FaultKind::Failed, "upload failed: HTTP 500 Internal Server Error: "},
      {503, "later", FaultKind::Failed, "upload failed: HTTP 503 Service Unavailable: later"},
      {599, "", FaultKind::Failed, "upload failed: HTTP 599 <unknown status code>: "},
  };
  for (const auto& c : cases) {
    // Status 409 is decided by its body: the text about another account makes it Rejected, while
    // other text makes it a Conflict whose message is the bare body without a prefix. 413 has its
    // own kind but keeps the "rejected" wording. The other 4xx rows are Rejected; 302 and the 5xx
    // rows are Failed.
    auto f = upload::classify(c.status, c.body);
    EXPECT_EQ(f.kind, c.kind) << c.status;
    EXPECT_EQ(f.message, c.text) << c.status;
  }
}

TEST(Classify, CutsBodies) {
  std::string body(400, 'b');
  // The body is cut at 300 bytes here, but at 200 for the conflict below; the prefix does not
  // count towards either limit.
  EXPECT_EQ(upload::classify(500, body).message, "upload failed: HTTP 500 Internal Server Error: " +
                                                     std::string(300, 'b') + ELLIPSIS);
  EXPECT_EQ(upload::classify(409, body).message, std::string(200, 'b') + ELLIPSIS);
  // A two-byte character straddling byte 300 is left out whole.
  std::string straddle = std::string(299, 'a') + "é" + "tail";
  EXPECT_EQ(upload::classify(503, straddle).message,
            "upload failed: HTTP 503 Service Unavailable: " + std::string(299, 'a') + ELLIPSIS);
}

TEST(Encoders, QueryAndNameHeaderKeepDifferentSets) {
  EXPECT_EQ(upload::urlencode("a b+c/é"), "a%20b%2Bc%2F%C3%A9");
  EXPECT_EQ(upload::urlencode("A-z_0.9~"), "A-z_0.9~");
  // These marks are escaped in a query value, whereas attach::percent below leaves the
  // parentheses, apostrophe and exclamation mark as they are. The two encoders are therefore not
  // interchangeable.
  EXPECT_EQ(upload::urlencode("!'()*&="), "%21%27%28%29%2A%26%3D");
  EXPECT_EQ(attach::percent("a b.png"), "a%20b.png");
  EXPECT_EQ(attach::percent("ü"), "%C3%BC");
  EXPECT_EQ(attach::percent("(1)'s copy!.txt"), "(1)'s%20copy!.txt");
  EXPECT_EQ(attach::percent(""), "");
}

TEST(Measurements, QueryForms) {
  upload::UploadRequest r;
  r.client = "desktop linux";
  r.interruptions = 0;
  r.duration_sec = 12.5;
  // The order of the parameters is fixed, and an unset optional is left out entirely: no
  // wallClockSec appears until it gets a value.
  EXPECT_EQ(upload::measurements(r), "interruptions=0&durationSec=12.5&client=desktop%20linux");
  r.interruptions = -1;
  r.duration_sec = 90;
  r.wall_clock_sec = 61.5;
  r.client = "a&b";
  // Whole numbers print without a decimal part, so 90 is "90", and a negative count is passed
  // through unchanged.
  EXPECT_EQ(upload::measurements(r), "interruptions=-1&durationSec=90&wallClockSec=61.5&client=a%26b");
  r.duration_sec.reset();
  r.wall_clock_sec = 1e21;  // no exponent form
  EXPECT_EQ(upload::measurements(r), "interruptions=-1&wallClockSec=1000000000000000000000&client=a%26b");
  r.wall_clock_sec = 0.1;
  // The shortest digits that give the same double are expected, not its long binary expansion.
  EXPECT_EQ(upload::measurements(r), "interruptions=-1&wallClockSec=0.1&client=a%26b");
}

TEST(ServerAddress, TokenGoesOnlyOverHttpsOrToLoopback) {
  // Any host is accepted over https, with the scheme in any letter case. Plain http is accepted
  // only for localhost, [::1] and 127.x.x.x addresses, not just 127.0.0.1.
  for (const char* ok : {"https://api.example.org", "HTTPS://x", "http://127.0.0.1:8080", "http://localhost/",
                         "http://[::1]:9", "http://127.1.2.3"})
    EXPECT_TRUE(net::check_server(ok).has_value()) << ok;
  for (const char* bad : {"http://api.example.org", "http://127.0.0.1.evil.org", "http://localhost.evil.org:1",
                          "http://user@evil.org@x.org", "ftp://x", "", "api.example.org"})
    EXPECT_FALSE(net::check_server(bad).has_value()) << bad;
}

TEST(HeaderValues, LineBreaksAreRefused) {
  // A line break ends a header, so text after it would be sent as a header of its own. Even a lone
  // trailing "\n" is refused, not trimmed.
  EXPECT_TRUE(net::clean_header_value("Bearer abc"));
  EXPECT_FALSE(net::clean_header_value("abc\r\nx-evil: 1"));
  EXPECT_FALSE(net::clean_header_value("abc\n"));
}
