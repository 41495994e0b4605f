// The recognition clients' shared pieces: the ticket, the address rule, key
// masking, the limits and the text rules.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/records.hpp"
#include "dictate/stream/socket.hpp"
#include "dictate/stream/stream.hpp"

namespace dictate::stream {
namespace {

using namespace std::chrono_literals;

// Feeds literal texts and values to the helpers the recognition clients share and compares what
// comes back whole, so error wording and the exact bytes of the JSON count as behaviour. Tickets
// are parsed first, then their engine name, address and key go through the checks that follow.
// Later groups cover the messages and addresses built for Soniox and ElevenLabs, and the texts
// that report a refusal or a dropped connection. The tests share no state and open no connection,
// so they can run in any order.
struct TicketCase {
  const char* name;
  const char* text;
  const char* error;  // nullptr: reads
};

TEST(Ticket, ReadsOrRefusesInTheReadersWording) {
  // The array form is read by position: engine, transcription, key, model, url, terms, fallback.
  // Three values are enough because the key is third; two or eight are refused with the same "7
  // elements" wording. A null means absent for model, url and fallback, but not for terms.
  const TicketCase cases[] = {
      {"object, required only", R"({"engine":"soniox","key":"k"})", nullptr},
      {"object, other keys ignored", R"({"engine":"soniox","key":"k","colour":3})", nullptr},
      {"object, nulls mean absent", R"({"engine":"soniox","key":"k","model":null,"url":null,"fallback":null})",
       nullptr},
      {"array, three values", R"(["soniox",null,"k"])", nullptr},
      {"array, seven values", R"(["microsoft",{"a":1},"k","m","wss://h/",["t"],["soniox",null,"k2"]])", nullptr},
      {"array, eight values", R"(["soniox",null,"k",null,null,[],null,null])",
       "invalid length 8, expected struct Ticket with 7 elements"},
      {"array, two values", R"(["soniox",null])", "invalid length 2, expected struct Ticket with 7 elements"},
      {"a repeated key", R"({"engine":"soniox","key":"k","key":"j"})", "duplicate field `key`"},
      {"a repeated key in the fallback", R"({"engine":"microsoft","key":"k","fallback":{"engine":"a","engine":"b"}})",
       "duplicate field `engine`"},
      {"terms null", R"({"engine":"soniox","key":"k","terms":null})", "invalid type: null, expected a sequence"},
      {"terms not texts", R"({"engine":"soniox","key":"k","terms":["a",2]})",
       "invalid type: integer `2`, expected a string"},
      {"engine missing", R"({"key":"k"})", "missing field `engine`"},
      {"key missing", R"({"engine":"soniox"})", "missing field `key`"},
      {"key missing in the array form", R"(["soniox",null,null])", "invalid type: null, expected a string"},
      {"engine of the wrong type", R"({"engine":1,"key":"k"})", "invalid type: integer `1`, expected a string"},
      {"model of the wrong type", R"({"engine":"soniox","key":"k","model":false})",
       "invalid type: boolean `false`, expected a string"},
      {"fallback without a key", R"({"engine":"microsoft","key":"k","fallback":{"engine":"soniox"}})",
       "missing field `key`"},
      {"not a record", R"("soniox")", "invalid type: string \"soniox\", expected struct Ticket"},
      {"not JSON", R"({"engine":)", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = parse_ticket(c.text);
    if (!c.error) {
      // The streamed part runs only when the check fails, so error() is not asked of a ticket that
      // was read.
      EXPECT_TRUE(t.has_value()) << t.error();
    } else {
      // ASSERT leaves the whole test, so a ticket wrongly accepted also stops the cases after it.
      // It has to, as error() is read next.
      ASSERT_FALSE(t.has_value());
      // A star asks only for a refusal, whatever its wording; the cut-off JSON uses it.
      if (std::string_view(c.error) != "*") {
        EXPECT_EQ(t.error(), c.error);
      }
    }
  }
}

TEST(Ticket, KeepsEveryValue) {
  // The outer ticket is a record and its fallback an array, so one text shows that the two forms
  // can be mixed.
  auto t = parse_ticket(R"({"engine":"microsoft","transcription":{"id":7},"key":"k1","model":"m","url":"wss://h/p",
    "terms":["Anna"],"fallback":["soniox",null,"k2",null,"wss://s/"]})");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->engine, "microsoft");
  EXPECT_EQ(t->transcription, Json::parse(R"({"id":7})"));
  EXPECT_EQ(t->key, "k1");
  EXPECT_EQ(t->model, "m");
  EXPECT_EQ(t->url, "wss://h/p");
  EXPECT_EQ(t->terms, std::vector<std::string>{"Anna"});
  ASSERT_TRUE(t->fallback);
  EXPECT_EQ(t->fallback->engine, "soniox");
  EXPECT_EQ(t->fallback->key, "k2");
  // The null in the fourth place leaves the model empty without shifting the url in the fifth.
  EXPECT_FALSE(t->fallback->model);
  EXPECT_EQ(t->fallback->url, "wss://s/");
  // The array stopped after five values, so the terms come out as an empty list and the fallback
  // as absent.
  EXPECT_TRUE(t->fallback->terms.empty());
  EXPECT_FALSE(t->fallback->fallback);

  auto seven = parse_ticket(R"(["soniox",[1],"k","m","wss://h/",["a","b"],null])");
  ASSERT_TRUE(seven) << seven.error();
  EXPECT_EQ(seven->transcription, Json::parse("[1]"));
  EXPECT_EQ(seven->model, "m");
  EXPECT_EQ(seven->terms, (std::vector<std::string>{"a", "b"}));

  auto bare = parse_ticket(R"({"engine":"soniox","key":"k"})");
  ASSERT_TRUE(bare);
  // A transcription that was not given is a JSON null, where a missing url is an empty optional.
  EXPECT_TRUE(bare->transcription.is_null());
  EXPECT_TRUE(bare->terms.empty());
  EXPECT_FALSE(bare->url);
}

TEST(Ticket, FallbacksNestOnlySoDeep) {
  // The innermost ticket closes its own brace, so only the openers written by the loop need
  // closing. nested(2) gives three tickets: two with a fallback and a last one without.
  auto nested = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += R"({"engine":"microsoft","key":"k","fallback":)";
    text += R"({"engine":"soniox","key":"k"})";
    text.append(static_cast<std::size_t>(levels), '}');
    return text;
  };
  // Four levels mean an outer ticket with four fallbacks below it, which is the deepest chain that
  // is read. A fifth fallback refuses the whole ticket.
  EXPECT_TRUE(parse_ticket(nested(4)));
  EXPECT_FALSE(parse_ticket(nested(5)));
  auto deep = parse_ticket(nested(10000));
  ASSERT_FALSE(deep);
  // So deep a text the strict reader refuses it before the ticket is read.
  EXPECT_EQ(deep.error(), "nested deeper than 256 levels");
}

TEST(Engine, NamedByteForByte) {
  EXPECT_EQ(engine_of("soniox"), Engine::Soniox);
  EXPECT_EQ(engine_of("elevenlabs"), Engine::ElevenLabs);
  EXPECT_EQ(engine_of("microsoft"), Engine::Microsoft);
  // parse_ticket takes any text as the engine, so the capital S gets through here and is refused
  // only by engine_of.
  auto t = parse_ticket(R"({"engine":"Soniox","key":"k"})");
  ASSERT_TRUE(t);
  auto e = engine_of(t->engine);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), (Failed{"engine", "the server named an engine this build does not speak: Soniox"}));
}

TEST(Address, WssAlwaysPlainOnlyToLoopback) {
  const std::pair<const char*, bool> cases[] = {
      {"wss://stt-rt.example.com/transcribe-websocket", true},
      {"WSS://example.com/", true},
      {"wss://127.0.0.1:8443/x", true},
      {"ws://127.0.0.1:40123/transcribe-websocket", true},
      {"ws://127.1.2.3/", true},
      {"ws://localhost:80/x?y=1", true},
      {"ws://[::1]:9000/", true},
      {"ws://127.0.0.1", true},
      {"ws://example.com/", false},
      {"ws://example.com:80/", false},
      {"ws://127.0.0.1@example.com/", false},
      {"ws://127.0.0.1.example.com/", false},
      {"ws://10.0.0.1/", false},
      {"ws://[::ffff:8.8.8.8]/", false},
      {"ws:127.0.0.1/", false},
      {"https://example.com/", false},
      {"example.com/", false},
      {"", false},
  };
  for (auto [url, ok] : cases) {
    SCOPED_TRACE(url);
    auto r = check_address(url);
    EXPECT_EQ(r.has_value(), ok);
    // When a refusal was expected but the address passed, the check above has already failed and
    // there is no error to read.
    if (!ok && !r) {
      EXPECT_EQ(r.error(), (Failed{"connect", "the ticket's address must use wss:"}));
    }
  }
}

TEST(Mask, EveryFormOfTheKeyIsHidden) {
  // Each special character tells the encodings apart. Form encoding turns the space into + and
  // leaves the star, percent encoding gives %20 and %2A, and both write + as %2B and / as %2F. The
  // hex digits may be in either case, which makes five spellings with the raw one.
  const std::string key = "ab+c/d e*";
  const std::string text =
      "raw ab+c/d e* form ab%2Bc%2Fd+e* lower ab%2bc%2fd+e* percent ab%2Bc%2Fd%20e%2A low ab%2bc%2fd%20e%2a";
  EXPECT_EQ(mask_key(text, key), "raw <key> form <key> lower <key> percent <key> low <key>");
  EXPECT_EQ(mask_key("nothing here", key), "nothing here");
  // An empty key hides nothing; taken as a search text it would match at every position.
  EXPECT_EQ(mask_key("kk", ""), "kk");
  // The replacement itself contains a k, so text already replaced must not be searched again.
  EXPECT_EQ(mask_key("kkk", "k"), "<key><key><key>");
  // Only the message is masked; the stage stays as it was.
  EXPECT_EQ(masked(Failed{"connect", "bad wss://h/?token=s3cr3t"}, "s3cr3t"),
            (Failed{"connect", "bad wss://h/?token=<key>"}));
}

TEST(Limits, TheRealBoundsAndHowTheyShow) {
  Limits l;
  EXPECT_EQ(l.connect, 5s);
  EXPECT_EQ(l.send, 4s);
  EXPECT_EQ(l.close, 500ms);
  EXPECT_EQ(l.finish, 5s);
  EXPECT_EQ(l.ms_finish, 2s);
  EXPECT_EQ(seconds(l.connect), "5");
  EXPECT_EQ(seconds(l.send), "4");
  // Fractions are kept without trailing zeros, so 50 ms reads 0.05 and 1500 ms reads 1.5.
  EXPECT_EQ(seconds(50ms), "0.05");
  EXPECT_EQ(seconds(1500ms), "1.5");
}

TEST(Fail, TakesAnyErrorsText) {
  // A message() method is all that fail needs from an error code. Exceptions give their what(),
  // and plain texts are taken as they are.
  struct Code {
    std::string message() const { return "Connection refused"; }
  };
  EXPECT_EQ(fail("connect", Code{}), (Failed{"connect", "Connection refused"}));
  EXPECT_EQ(fail("receive", std::runtime_error("bad json")), (Failed{"receive", "bad json"}));
  EXPECT_EQ(fail("key", "failed to parse header value"), (Failed{"key", "failed to parse header value"}));
  EXPECT_EQ(fail("mic", std::string("gone")), (Failed{"mic", "gone"}));
}

TEST(Text, EarlyWords) {
  EXPECT_EQ(early_words("  hello", ""), "hello");
  // Blank text counts as no words, so the result is empty rather than a text of spaces.
  EXPECT_EQ(early_words("", "   "), std::nullopt);
  EXPECT_EQ(early_words("", ""), std::nullopt);
  // Forty characters still pass and the forty-first gives nothing; the text is not cut to fit.
  EXPECT_EQ(early_words(std::string(41, 'a'), ""), std::nullopt);
  EXPECT_EQ(early_words(std::string(40, 'a'), ""), std::string(40, 'a'));
  // The two parts are joined as they stand, so the space between the words has to come from the
  // first.
  EXPECT_EQ(early_words("Hello ", "wor"), "Hello wor");
  EXPECT_EQ(early_words("\u3000\u00a0hi ", ""), "hi ");  // Unicode space leads; trailing stays
  // Characters, not bytes: 40 Cyrillic letters are 80 bytes.
  std::string cyr;
  for (int i = 0; i < 40; ++i) cyr += "ж";
  EXPECT_EQ(early_words(cyr, ""), cyr);
  // The limit holds for the joined text: 40 letters in the first part and 1 in the second make 41.
  EXPECT_EQ(early_words(cyr, "ж"), std::nullopt);
}

TEST(Text, MostHeard) {
  EXPECT_EQ(most_heard({}), std::nullopt);
  // On a tie the entry listed first wins: de before en here, en before fr below.
  EXPECT_EQ(most_heard({{"de", 2}, {"en", 2}}), "de");
  EXPECT_EQ(most_heard({{"de", 1}, {"en", 3}, {"fr", 3}}), "en");
  EXPECT_EQ(most_heard({{"en", 1}, {"de", 10}}), "de");
}

TEST(Text, EngineCode) {
  // The code is cut at the first hyphen and put in lower case, so "zh-Hant-TW" gives zh with both
  // later parts gone.
  EXPECT_EQ(engine_code("de-DE"), "de");
  EXPECT_EQ(engine_code("EN"), "en");
  EXPECT_EQ(engine_code("pt-BR"), "pt");
  EXPECT_EQ(engine_code("zh-Hant-TW"), "zh");
  EXPECT_EQ(engine_code(""), "");
}

TEST(Text, ContextTerms) {
  // Two fixed words always lead. Of the four given, the first is trimmed to Anna, the second is
  // then a duplicate, the empty one is dropped and so is the one of 41 characters.
  EXPECT_EQ(context_terms({"  Anna  ", "Anna", "", std::string(41, 'x')}).dump(),
            R"({"terms":["Nupi","нупи","Anna"]})");
  EXPECT_EQ(context_terms({}).dump(), R"({"terms":["Nupi","нупи"]})");
  // Duplicates are matched with case, so anna and Anna both stay. A given term that equals a fixed
  // word is not added again, and one made of Unicode spaces counts as empty.
  EXPECT_EQ(context_terms({"anna", "Anna", "нупи", " \u3000 "}).dump(), R"({"terms":["Nupi","нупи","anna","Anna"]})");
  std::vector<std::string> many;
  for (int i = 0; i < 60; ++i) many.push_back("t" + std::to_string(i));
  auto out = context_terms(many)["terms"];
  // The cap of 40 includes the two fixed words, leaving room for 38 of the 60: t0 at index 2 up to
  // t37 at index 39.
  ASSERT_EQ(out.size(), 40u);
  EXPECT_EQ(out[2], "t0");
  EXPECT_EQ(out[39], "t37");
  // A term of exactly 40 characters is kept, which makes three with the fixed words.
  EXPECT_EQ(context_terms({std::string(40, 'y')})["terms"].size(), 3u);
}

TEST(Text, TrimUnicode) {
  // Both ends are trimmed here, unlike in early_words, which keeps trailing space.
  EXPECT_EQ(trim_unicode("\u2003 hello world\u00a0\n"), "hello world");
  EXPECT_EQ(trim_unicode(" \t "), "");
  EXPECT_EQ(trim_unicode("x"), "x");
}

}  // namespace
}  // namespace dictate::stream

namespace dictate::stream {
namespace {

TEST(Soniox, ConfigurationBytes) {
  Ticket t{.engine = "soniox", .key = "k", .terms = {" Anna ", "Anna", "Kubernetes"}};
  // The keys come out in alphabetical order, and the comparison depends on it. With "auto" the
  // language is left to identification; any other choice becomes a hint cut down by the same rule
  // as engine_code, so pt-BR gives pt.
  EXPECT_EQ(soniox_config(t, "auto"),
            R"({"audio_format":"pcm_s16le","context":{"terms":["Nupi","нупи","Anna","Kubernetes"]},)"
            R"("enable_language_identification":true,"model":"stt-rt-v6","num_channels":1,"sample_rate":16000})");
  // A model in the ticket replaces the default seen above.
  t.model = "stt-rt-preview";
  t.terms.clear();
  EXPECT_EQ(soniox_config(t, "pt-BR"),
            R"({"audio_format":"pcm_s16le","context":{"terms":["Nupi","нупи"]},"language_hints":["pt"],)"
            R"("model":"stt-rt-preview","num_channels":1,"sample_rate":16000})");
  // Only the exact word "auto" asks for identification.
  EXPECT_EQ(soniox_language("AUTO").dump(), R"({"language_hints":["auto"]})");
  EXPECT_EQ(SONIOX_FINALIZE.size(), 19u);
}

TEST(Soniox, Refusals) {
  EXPECT_EQ(soniox_refusal(Json::parse(R"({"error_code":401,"error_message":"bad key"})")), "Soniox 401: bad key");
  // The code is printed as JSON, so a text keeps its quotes and a number has none. A message that
  // is not a text is left out, but the colon stays.
  EXPECT_EQ(soniox_refusal(Json::parse(R"({"error_code":"quota","error_message":7})")), R"(Soniox "quota": )");
  // A null code counts as no refusal, even with a message beside it.
  EXPECT_EQ(soniox_refusal(Json::parse(R"({"error_code":null,"error_message":"x"})")), std::nullopt);
  EXPECT_EQ(soniox_refusal(Json::parse(R"({"tokens":[]})")), std::nullopt);
  // Replies that are not records must pass through as no refusal instead of failing on the lookup.
  EXPECT_EQ(soniox_refusal(Json::parse(R"([1])")), std::nullopt);
}

TEST(Key, HeaderValues) {
  EXPECT_TRUE(header_value_ok("abc\tdef ~!"));
  // Bytes from 0x80 up are allowed, so UTF-8 text passes; among control characters only the tab
  // does.
  EXPECT_TRUE(header_value_ok("\xc3\xa9"));
  EXPECT_FALSE(header_value_ok("abc\ndef"));
  EXPECT_FALSE(header_value_ok("abc\r"));
  // The length is given because the literal alone would end at the zero byte and leave just "a",
  // which is acceptable.
  EXPECT_FALSE(header_value_ok(std::string("a\0b", 3)));
  EXPECT_FALSE(header_value_ok("a\x7f"));
}

}  // namespace
}  // namespace dictate::stream

namespace dictate::stream {
namespace {

TEST(CutOff, Texts) {
  // The service's own words come first and the local error follows the dash. When it said nothing,
  // a sentence saying so takes their place.
  EXPECT_EQ(cut_off_failed("send", "Soniox", closed_text("Soniox", 1008, "quota used up"), "nothing sent for 4 s"),
            (Failed{"send", "Soniox closed the connection, 1008: quota used up \u2014 nothing sent for 4 s"}));
  EXPECT_EQ(cut_off_failed("connect", "ElevenLabs", std::nullopt, "Broken pipe"),
            (Failed{"connect", "ElevenLabs said nothing before the connection dropped \u2014 Broken pipe"}));
  EXPECT_EQ(closed_text("Soniox", 1011, ""), "Soniox closed the connection, 1011, giving no reason");
  // A close without a code leaves the number out of the text instead of showing a zero.
  EXPECT_EQ(closed_text("ElevenLabs", std::nullopt, ""), "ElevenLabs closed the connection, giving no reason");
  // A refusal the service sent fits the same place as its closing text, as both are optional
  // texts.
  EXPECT_EQ(cut_off_failed("send", "Soniox", soniox_refusal(Json::parse(R"({"error_code":429,"error_message":"slow"})")),
                           "x"),
            (Failed{"send", "Soniox 429: slow \u2014 x"}));
}

}  // namespace
}  // namespace dictate::stream

namespace dictate::stream {
namespace {

TEST(ElevenLabs, TheQuery) {
  Ticket t{.engine = "elevenlabs", .key = "a+b/c d"};
  const char* base = "wss://api.example.com/v1/speech-to-text/realtime";
  // The base is used only while the ticket has no url. "auto" sends no language_code, and the key
  // goes in form encoding: + as %2B, / as %2F and the space as +.
  EXPECT_EQ(elevenlabs_url(t, "auto", base),
            "wss://api.example.com/v1/speech-to-text/realtime?model_id=scribe_v2_realtime&audio_format=pcm_16000"
            "&commit_strategy=manual&token=a%2Bb%2Fc+d");
  // This url already has a query, so the parameters must follow with & and keep region=eu.
  t.url = "wss://127.0.0.1:9/v1/speech-to-text/realtime?region=eu";
  t.model = "scribe x";
  EXPECT_EQ(elevenlabs_url(t, "de-AT", base),
            "wss://127.0.0.1:9/v1/speech-to-text/realtime?region=eu&model_id=scribe+x&audio_format=pcm_16000"
            "&commit_strategy=manual&language_code=de&token=a%2Bb%2Fc+d");
  // A question mark with nothing after it needs no & before the first parameter.
  t.url = "ws://127.0.0.1:9/x?";
  EXPECT_TRUE(elevenlabs_url(t, "auto", base).starts_with("ws://127.0.0.1:9/x?model_id="));
  // The URL holds the key only in a form the masking catches.
  EXPECT_EQ(mask_key(elevenlabs_url(t, "auto", base), t.key).find("a%2B"), std::string::npos);
}

TEST(ElevenLabs, Chunks) {
  // A commit may carry no audio at all; the field is still sent, empty.
  EXPECT_EQ(eleven_chunk("", true),
            R"({"audio_base_64":"","commit":true,"message_type":"input_audio_chunk","sample_rate":16000})");
  // The explicit length keeps the leading zero byte. Three bytes 00 01 ff become AAH/ and the
  // last, 7f, becomes fw with two padding signs.
  EXPECT_EQ(eleven_chunk(std::string("\x00\x01\xff\x7f", 4), false),
            R"({"audio_base_64":"AAH/fw==","commit":false,"message_type":"input_audio_chunk","sample_rate":16000})");
}

TEST(ElevenLabs, Refusals) {
  // The detail comes from error, else from message, else it is the whole reply, and it is printed
  // as JSON. The type must match in full, so rate_limited_soon is no refusal, nor is a reply
  // without a type.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"message_type":"auth_error","error":"bad token"})", R"(ElevenLabs auth_error: "bad token")"},
      {R"({"message_type":"input_error","error":{"code":3}})", R"(ElevenLabs input_error: {"code":3})"},
      {R"({"message_type":"rate_limited","message":"slow down"})", R"(ElevenLabs rate_limited: "slow down")"},
      {R"({"message_type":"quota_exceeded"})", R"(ElevenLabs quota_exceeded: {"message_type":"quota_exceeded"})"},
      {R"({"message_type":"partial_transcript","text":"hi"})", nullptr},
      {R"({"message_type":"rate_limited_soon"})", nullptr},
      {R"({"error":"x"})", nullptr},
  };
  for (auto [reply, text] : cases) {
    SCOPED_TRACE(reply);
    auto r = eleven_refusal(Json::parse(reply));
    // A null pointer must not reach the comparison with a string, so the cases without a refusal
    // take their own branch.
    if (text) {
      EXPECT_EQ(r, text);
    } else {
      EXPECT_EQ(r, std::nullopt);
    }
  }
}

// The ticket's address as the socket layer takes it apart.
TEST(Address, SplitForTheUpgrade) {
  struct Case {
    std::string url;
    std::string want;  // "tls host port authority path", or the error
  } cases[] = {
      {"wss://stt.example.com/transcribe-websocket", "1 stt.example.com 443 stt.example.com /transcribe-websocket"},
      {"WSS://h:8443", "1 h 8443 h:8443 /"},
      {"ws://127.0.0.1:9/v1?a=b#frag", "0 127.0.0.1 9 127.0.0.1:9 /v1?a=b"},
      {"wss://[::1]:7/x", "1 ::1 7 [::1]:7 /x"},
      {"wss://h?token=k", "1 h 443 h /?token=k"},
      {"https://h/", "invalid URL: the scheme is not ws or wss"},
      {"wss:///x", "invalid URL: empty host"},
      {"wss://h:99999/", "invalid URL: invalid port number"},
      {"wss://h:8a/", "invalid URL: invalid port number"},
      {"wss://u:p@h/", "invalid URL: user information is not supported"},
      {"wss://h/a b", "invalid URL: it holds a space or a control character"},
      {"wss://[::1/", "invalid URL: invalid IPv6 address"},
  };
  for (const auto& c : cases) {
    // The host loses its IPv6 brackets while the authority keeps them. For wss a missing port
    // becomes 443 and is left out of the authority, but 8443 stays. A missing path becomes /, the
    // query is kept and the fragment is dropped.
    auto t = split_url(c.url);
    std::string got = t ? fmt::format("{} {} {} {} {}", t->tls ? 1 : 0, t->host, t->port, t->authority, t->path)
                        : t.error();
    EXPECT_EQ(got, c.want) << c.url;
  }
}

}  // namespace
}  // namespace dictate::stream
