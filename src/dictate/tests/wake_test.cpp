// The wake-word commands through the real dispatcher, and the parked clips.
#include <gtest/gtest.h>

#include "dictate/bodies.hpp"
#include "dictate/wake/wake.hpp"
#include "dispatch.hpp"

using nupi::Answer;
using nupi::Bytes;
using nupi::Dispatcher;
using nupi::Json;

namespace {

// The handler stores the answer in a local by reference, so this works for commands that answer
// before dispatch returns; without an answer by then the result is nullopt.
std::optional<Answer> call(Dispatcher& d, std::string name, Json payload = Json::object()) {
  std::optional<Answer> got;
  nupi::Invocation inv;
  inv.name = std::move(name);
  inv.payload = std::move(payload);
  inv.window = "main";
  inv.respond = [&](Answer a) { got = std::move(a); };
  EXPECT_TRUE(d.dispatch(std::move(inv)));
  return got;
}

// Flattens an answer to one string, so a single comparison tells a JSON reply, an error and no
// answer apart; the content of bytes is not shown.
std::string text(const std::optional<Answer>& a) {
  if (!a) return "<no answer>";
  if (!a->has_value()) return "error: " + a->error();
  if (auto* j = std::get_if<Json>(&**a)) return j->dump();
  return "<bytes>";
}

// Declaration order matters: bodies calls back into state and events through this, and d holds the
// address of bodies, so each must be built before its user and the struct must stay where it was
// built.
struct Engine {
  dictate::Dictate state;
  std::vector<std::pair<std::string, Json>> events;
  dictate::Bodies bodies{[this](const nupi::Call&) { return &state; },
                         [this](const nupi::Call&, const std::string& e, const Json& p) { events.emplace_back(e, p); }};
  Dispatcher d{nupi::svc::Services{.dictate = &bodies}, {}};
};

}  // namespace

TEST(WakeCommands, StatusAndSetAsThisSystemAnswers) {
  Engine e;
  const std::string off = R"({"listening":false,"device":null,"why":"off"})";
  const std::string unsupported = R"({"listening":false,"device":null,"why":"unsupported"})";
  EXPECT_EQ(text(call(e.d, "wake_status")), off);
  EXPECT_TRUE(e.events.empty());

  EXPECT_EQ(text(call(e.d, "wake_set", Json{{"on", true}, {"practice", true}})), unsupported);
  ASSERT_EQ(e.events.size(), 1u);
  EXPECT_EQ(e.events[0].first, "wake-status");
  EXPECT_EQ(e.events[0].second.dump(), unsupported);
  EXPECT_TRUE(e.state.wake.practice);
  EXPECT_EQ(text(call(e.d, "wake_status")), unsupported);

  // Off still answers unsupported, emits nothing more, and the status reads off.
  EXPECT_EQ(text(call(e.d, "wake_set", Json{{"on", false}, {"practice", true}})), unsupported);
  // Still the one event from switching on.
  EXPECT_EQ(e.events.size(), 1u);
  EXPECT_FALSE(e.state.wake.practice);
  EXPECT_EQ(text(call(e.d, "wake_status")), off);

  // A missing argument never reaches the body.
  auto missing = call(e.d, "wake_set", Json{{"on", true}});
  // The error has to name the absent argument, which shows that the call stopped at argument
  // checking.
  ASSERT_TRUE(missing && !missing->has_value());
  EXPECT_NE(missing->error().find("practice"), std::string::npos) << missing->error();
  EXPECT_EQ(missing->error().find("not available"), std::string::npos);
  EXPECT_EQ(e.events.size(), 1u);
}

TEST(WakeCommands, ClipsAreWavOnceAndTheNewestFourStay) {
  Engine e;
  EXPECT_EQ(text(call(e.d, "wake_clip", Json{{"id", 7}})), "error: no clip kept for request 7");

  // 3202 bytes are 1601 samples of 16 bits, so the file is 44 + 3202 = 3246 bytes and its RIFF
  // size field reads 3238, the length without the first 8 bytes.
  std::string pcm(3202, '\x11');
  dictate::wake::CLIPS.park(7, pcm);
  auto got = call(e.d, "wake_clip", Json{{"id", 7}});
  ASSERT_TRUE(got && got->has_value());
  const auto& wav = std::get<Bytes>(**got);
  ASSERT_EQ(wav.size(), 44 + pcm.size());
  auto le32 = [&](size_t at) { return wav[at] | wav[at + 1] << 8 | wav[at + 2] << 16 | wav[at + 3] << 24; };
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  EXPECT_EQ(le32(4), static_cast<int>(pcm.size() + 36));
  EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(le32(24), 16000);
  // Bytes per second: 16000 mono samples of 2 bytes each.
  EXPECT_EQ(le32(28), 32000);
  EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
  EXPECT_EQ(le32(40), static_cast<int>(pcm.size()));
  EXPECT_EQ(std::string(wav.begin() + 44, wav.end()), pcm);
  // Fetching a clip removes it, so the same id fails the second time.
  EXPECT_EQ(text(call(e.d, "wake_clip", Json{{"id", 7}})), "error: no clip kept for request 7");

  // Clip 7 is already gone, so five parks overflow the four places by one and push out id 1. Each
  // survivor is 44 + 2 = 46 bytes.
  for (std::uint64_t id = 1; id <= 5; ++id) dictate::wake::CLIPS.park(id, std::string(2, char(id)));
  EXPECT_EQ(text(call(e.d, "wake_clip", Json{{"id", 1}})), "error: no clip kept for request 1");
  for (std::uint64_t id = 2; id <= 5; ++id) {
    auto c = call(e.d, "wake_clip", Json{{"id", id}});
    ASSERT_TRUE(c && c->has_value()) << id;
    EXPECT_EQ(std::get<Bytes>(**c).size(), 46u);
  }
}
