// The all-day commands' arguments: object and array forms, and the JSON
// reader's wording of what does not read.
#include <gtest/gtest.h>

#include "capture/day/args.hpp"
#include "capture/day/piece_files.hpp"

namespace {

using namespace capture::day;
using base::records::Json;

// No payload and a JSON null both read as an empty request, whose limit is then 43200 s, twelve
// hours.
TEST(DayArgs, StartDay) {
    auto none = read_start_day(nullptr);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(limit_of(*none), 43200.0);
    Json null_payload = nullptr;
    EXPECT_TRUE(read_start_day(&null_payload).has_value());

    // An unknown key such as "other" is passed over, and a null device reads as absent.
    Json obj = Json::parse(R"({"micUid":"m","outputUid":null,"limitSec":60,"other":1})");
    auto o = read_start_day(&obj);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->micUid, "m");
    EXPECT_FALSE(o->outputUid.has_value());
    EXPECT_EQ(limit_of(*o), 60.0);

    // The array form goes by position: limit, microphone, output.
    Json three = Json::parse(R"([30, "mic", "out"])");
    auto a = read_start_day(&three);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->micUid, "mic");
    EXPECT_EQ(a->outputUid, "out");
    EXPECT_EQ(limit_of(*a), 30.0);

    struct Case {
        const char* json;
        const char* error;
    } bad[] = {
        {R"([30, "mic"])", "invalid length 2, expected struct StartDay with 3 elements"},
        {R"({"micUid":5})", "invalid type: integer `5`, expected a string"},
        {R"({"limitSec":"60"})", "invalid type: string \"60\", expected f64"},
        {R"("text")", "invalid type: string \"text\", expected struct StartDay"},
    };
    // The full text is compared, and values are not converted: the string "60" is refused as a
    // limit although it spells a number.
    for (const auto& c : bad) {
        Json j = Json::parse(c.json);
        auto r = read_start_day(&j);
        ASSERT_FALSE(r.has_value()) << c.json;
        EXPECT_EQ(r.error(), c.error);
    }
    // A limit of zero or less is not an error; it falls back to the default.
    for (const char* limit : {"0", "-5"}) {
        Json j = Json::parse(std::string(R"({"limitSec":)") + limit + "}");
        EXPECT_EQ(limit_of(*read_start_day(&j)), 43200.0) << limit;
    }
}

TEST(DayArgs, StopAndAck) {
    EXPECT_FALSE(read_stop_day(nullptr)->keepHeld);
    // An empty array is accepted here although the struct has one element, while the two-element
    // array below is refused.
    for (const char* text : {"[]", "{}", "[false]"}) {
        Json j = Json::parse(text);
        ASSERT_TRUE(read_stop_day(&j).has_value()) << text;
        EXPECT_FALSE(read_stop_day(&j)->keepHeld);
    }
    Json keep = Json::parse(R"({"keepHeld":true})");
    EXPECT_TRUE(read_stop_day(&keep)->keepHeld);
    Json two = Json::parse("[true,false]");
    EXPECT_EQ(read_stop_day(&two).error(), "invalid length 2, expected struct StopDay with 1 elements");

    Json id = Json::parse(R"({"id":"abc"})");
    EXPECT_EQ(read_ack_day(&id)->id, "abc");
    Json arr = Json::parse(R"(["abc"])");
    EXPECT_EQ(read_ack_day(&arr)->id, "abc");
    // Keys are case-sensitive, so "ID" leaves `id` missing.
    Json missing = Json::parse(R"({"ID":"abc"})");
    EXPECT_EQ(read_ack_day(&missing).error(), "missing field `id`");
    // The id has no default, so an absent payload is an error here, unlike for start and stop.
    EXPECT_FALSE(read_ack_day(nullptr).has_value());
}

TEST(PieceFiles, Names) {
    // Leading zeros and a single plus sign are allowed, so "05.ogg" and "5.ogg" share index 5.
    // 4294967295 is the largest 32-bit index; one more gives no index instead of wrapping to 0.
    // The extension must be lower case and come last.
    struct Case {
        const char* name;
        std::optional<uint32_t> index;
    } cases[] = {
        {"5.ogg", 5},     {"05.ogg", 5},     {"+7.ogg", 7},         {"0.ogg", 0},
        {"4294967295.ogg", 4294967295u},    {"4294967296.ogg", {}}, {"5.OGG", {}},
        {"x.ogg", {}},    {"-1.ogg", {}},    {".ogg", {}},          {"+.ogg", {}},
        {"5.ogg.tmp", {}}, {"5", {}},        {"1e3.ogg", {}},       {"++5.ogg", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(piece_index(c.name), c.index) << c.name;
}

}  // namespace
