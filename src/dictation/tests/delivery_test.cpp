// The text before the caret, the delivery body's order of answer and watch,
// and the pill card's bodies on their lane.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "dictation/delivery.hpp"
#include "dictation/pill_card.hpp"

namespace {

using namespace dictation;
using namespace std::chrono_literals;

std::string emojis(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xF0\x9F\x98\x80";
  return s;
}

TEST(Delivery, CutBefore) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t caret, limit;
    std::string want;
  } cases[] = {
      {"the last 300 of 500", std::string(500, 'a') + "tail", 500, 300, std::string(300, 'a')},
      {"caret at 0", "abc", 0, 300, ""},
      {"caret past two units, count 1", "ab", 5, 1, "b"},
      {"count past the start", "ab", 2, 5, "ab"},
      {"caret past the end", "abc", 99, 300, "abc"},
      {"start on a pair's second half", "a" + emojis(200), 401, 301, emojis(150)},
      {"start on a pair's first half", "a" + emojis(200), 401, 300, emojis(150)},
      {"caret inside a pair", emojis(1), 1, 300, "\xEF\xBF\xBD"},
      {"non-ASCII counted in units", "\xC3\xA9t\xC3\xA9", 2, 1, "t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cut_before(c.text, c.caret, c.limit), c.want);
  }
}

TEST(Delivery, AnswersBeforeItWatches) {
  struct Case {
    const char* what;
    bool pasted;
    bool receiver;
    std::vector<std::string> order;
  } cases[] = {
      {"pasted into a field", true, true, {"deliver", "answer", "watch", "learned"}},
      {"to the card", false, true, {"deliver", "answer"}},
      {"the command went away", true, false, {"deliver", "answer", "watch", "learned"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> order;
    std::uint64_t watched_n = 0;
    nlohmann::ordered_json learned;
    Delivery d;
    d.deliver = [&]() -> std::pair<nlohmann::ordered_json, std::optional<field::Obj>> {
      order.push_back("deliver");
      if (!c.pasted) return {{{"outcome", "card"}}, std::nullopt};
      return {{{"outcome", "pasted"}}, field::Obj{1, nullptr, ":1.5", "/x"}};
    };
    d.answer = [&](nlohmann::ordered_json a) {
      order.push_back("answer");
      EXPECT_EQ(a["outcome"], c.pasted ? "pasted" : "card");
      return c.receiver;
    };
    d.watch = [&](const std::string& id, const std::string& text, std::uint64_t n, const field::Obj& o) {
      EXPECT_EQ(text, "hello");
      order.push_back("watch");
      EXPECT_EQ(o.bus_name, ":1.5");
      watched_n = n;
      return watch::Watched{id, "unchanged", {}, 15, 46500};
    };
    d.learned = [&](const nlohmann::ordered_json& j) {
      order.push_back("learned");
      learned = j;
    };
    const auto before = watch::DELIVERIES.load();
    deliver_body(d, "h-1", "hello");
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(watch::DELIVERIES.load(), before + 1);
    if (c.pasted) {
      EXPECT_EQ(watched_n, before + 1);
      EXPECT_EQ(learned.dump(), R"({"id":"h-1","outcome":"unchanged","pairs":[],"reads":15,"answerMs":46500})");
    }
  }
}

struct Record {
  std::mutex m;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard lock(m);
    lines.push_back(std::move(s));
  }
};

CardHooks hooks(Record& r, bool copies) {
  CardHooks h;
  h.copy = [&r, copies](const std::string& t) {
    r.add("copy " + t);
    return copies;
  };
  h.after = [&r](const std::string& outcome, std::optional<std::string> id, std::optional<std::string> error) {
    r.add("after " + outcome + " " + id.value_or("-") + " " + error.value_or("-"));
  };
  h.emit = [&r](const std::string& event, const Json& p) { r.add("emit " + event + " " + p.dump()); };
  return h;
}

TEST(PillCard, Fates) {
  const std::string quote_failed =
      R"(emit dictation-quote {"chars":0,"lines":0,"what":"failed","why":"the clipboard refused the copy"})";
  struct Case {
    const char* what;
    bool closed;
    Json payload;
    bool copies;
    std::vector<std::string> want;
  } cases[] = {
      {"a quotation without text", false, {{"quote", true}, {"text", nullptr}}, true, {quote_failed}},
      {"a quotation copied", false, {{"quote", true}, {"text", "q"}}, true, {"copy q"}},
      {"a quotation refused", false, {{"quote", true}, {"text", "q"}}, false, {"copy q", quote_failed}},
      {"not an object", false, 5, true,
       {"after copy-failed - pill-copy payload: invalid type: integer `5`, expected struct Pressed"}},
      {"a mistyped flag", false, {{"quote", "yes"}}, true,
       {"after copy-failed - pill-copy payload: invalid type: string \"yes\", expected a boolean"}},
      {"no text", false, {{"id", "a"}, {"text", nullptr}}, true, {"after copy-failed a pill-copy carried no text"}},
      {"copied", false, {{"id", "a"}, {"text", "hi"}, {"other", 1}}, true, {"copy hi", "after copied a -"}},
      {"refused", false, {{"id", "a"}, {"text", "hi"}}, false,
       {"copy hi", "after copy-failed a the clipboard refused the copy"}},
      {"the array form", false, Json::array({"a", "hi", false}), true, {"copy hi", "after copied a -"}},
      {"closed without an id", true, Json::object(), true, {"after closed - -"}},
      {"closed with an id", true, {{"id", "x"}}, true, {"after closed x -"}},
      {"closed, unreadable", true, 5, true, {"after closed - -"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Record r;
    auto h = hooks(r, c.copies);
    if (c.closed) on_closed(h, c.payload);
    else on_copy(h, c.payload);
    EXPECT_EQ(r.lines, c.want);
  }
}

// A hung clipboard helper holds the lane, not the caller: the main thread's
// posts return at once and later events keep their order.
TEST(PillCard, AHungCopyHoldsOnlyTheLane) {
  Record r;
  std::promise<void> release;
  auto released = release.get_future().share();
  CardHooks h = hooks(r, true);
  h.copy = [&r, released](const std::string& t) {
    released.wait_for(2s);
    r.add("copy " + t);
    return true;
  };
  std::promise<void> done;
  auto finished = done.get_future();
  {
    Cards cards(h);
    auto start = std::chrono::steady_clock::now();
    cards.copy({{"id", "1"}, {"text", "one"}});
    cards.closed({{"id", "2"}});
    cards.copy({{"id", "3"}, {"text", "three"}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    release.set_value();
    // The lane runs the rest; wait for it through one more body.
    cards.closed({{"id", "4"}});
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lock(r.m);
        if (r.lines.size() == 6) break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_EQ(r.lines, (std::vector<std::string>{"copy one", "after copied 1 -", "after closed 2 -", "copy three",
                                               "after copied 3 -", "after closed 4 -"}));
}

}  // namespace
