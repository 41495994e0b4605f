/*
 * Tests the layer between the plug-in's commands and the recorder: sealing, looking a command up
 * by name, checking its arguments, and a few path and clock helpers. Sealing and is_recording
 * depend on state shared by the whole process, namely the live recording, limit::CLOSING and the
 * seal, so tests that change it use a fixture that clears it before and after. route answers in
 * two layers: an empty optional for an unknown name, and inside it the command's result or error.
 */
#include <gtest/gtest.h>
#include <fstream>
#include <sys/stat.h>

#include "capture/plugin.hpp"
#include "ogg_reader.hpp"

namespace {

using namespace capture;

struct PluginTest : ::testing::Test {
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        {
            // The lock covers only the change to live and ends with the inner block, before unseal
            // runs.
            std::lock_guard lock(capture_state().mutex);
            capture_state().live.reset();
        }
        limit::CLOSING = false;
        commands::unseal();
    }
    static void put_live() {
        std::lock_guard lock(capture_state().mutex);
        // An empty Live is enough, since these tests depend on whether one is present and not on
        // what it holds.
        capture_state().live.emplace();
    }
};

TEST_F(PluginTest, SealAnswersTrueOnlyForTheCallThatSealed) {
    EXPECT_TRUE(commands::seal());
    EXPECT_TRUE(commands::sealed());
    // False means "not sealed by this call", which is also the answer when the seal is already on.
    // A caller that gets false must not undo it, because another call set it.
    EXPECT_FALSE(commands::seal());
    EXPECT_TRUE(commands::sealed()) << "a second seal keeps the plug-in sealed";
    commands::unseal();
    EXPECT_FALSE(commands::sealed());
    EXPECT_TRUE(commands::seal());
}

TEST_F(PluginTest, SealRefusedWhileRecordingOrClosing) {
    put_live();
    EXPECT_FALSE(commands::seal());
    // A refused seal must leave no trace, or the plug-in would stay sealed once the recording
    // ends.
    EXPECT_FALSE(commands::sealed());
    {
        std::lock_guard lock(capture_state().mutex);
        capture_state().live.reset();
    }
    // The length limit took the Live out but still closes the file.
    limit::CLOSING = true;
    EXPECT_FALSE(commands::seal());
    EXPECT_FALSE(commands::sealed());
    limit::CLOSING = false;
    // The earlier refusals leave nothing behind: once both conditions are gone, the same call
    // succeeds.
    EXPECT_TRUE(commands::seal());
}

TEST_F(PluginTest, IsRecordingFollowsTheStateAndTheClosingLimit) {
    EXPECT_FALSE(is_recording());
    put_live();
    EXPECT_TRUE(is_recording());
    {
        std::lock_guard lock(capture_state().mutex);
        capture_state().live.reset();
    }
    limit::CLOSING = true;
    // Live is already empty here, so the answer comes from CLOSING alone. The file is still being
    // finished and must count as a recording.
    EXPECT_TRUE(is_recording());
    limit::CLOSING = false;
    EXPECT_FALSE(is_recording());
}

TEST(PluginCommands, EighteenExactNames) {
    EXPECT_EQ(plugin::commands().size(), 18u);
    for (const auto& c : plugin::commands()) {
        ASSERT_TRUE(plugin::find(c.name));
        EXPECT_TRUE(plugin::find_invoked(std::string(plugin::PREFIX) + std::string(c.name)));
        // Compares two truth values, so live_assist must run at once and no other command may.
        EXPECT_EQ(c.runs == plugin::Runs::AtOnce, c.name == "live_assist") << c.name;
    }
    for (const char* other : {"Start_Capture", "START_CAPTURE", "start_capture ", "", "plugin:capture|",
                              "plugin:other|start_capture", "record"}) {
        // The name must match whole and exactly: other case, a trailing space, the prefix alone or
        // another plug-in's prefix is not found. route gives an empty answer for these, not an
        // error.
        EXPECT_FALSE(plugin::find_invoked(other)) << other;
        EXPECT_FALSE(route(other, nlohmann::json::object())) << other;
    }
}

TEST_F(PluginTest, ArgumentsAreReadByKeyBeforeAnyBody) {
    using nlohmann::json;
    // start_capture needs a payload that is an object: missing, null and 3 are rejected, while {}
    // passes this check. start_all_day also takes a missing or null payload. choose_device needs
    // "which", and a "uid" of 7 is refused for its type; in mic_levels one number among the
    // strings rejects the list.
    struct Case {
        const char* command;
        json args;
        bool rejected;  // by the argument check, before the body
    } cases[] = {
        {"start_capture", json::object(), true},
        {"start_capture", json{{"payload", nullptr}}, true},
        {"start_capture", json{{"payload", 3}}, true},
        {"start_capture", json{{"payload", json::object()}}, false},
        {"start_all_day", json::object(), false},
        {"start_all_day", json{{"payload", nullptr}}, false},
        {"choose_device", json{{"which", "mic"}}, false},
        {"choose_device", json{{"uid", "x"}}, true},
        {"choose_device", json{{"which", "mic"}, {"uid", 7}}, true},
        {"mic_levels", json{{"uids", json::array({"a", "b"})}}, false},
        {"mic_levels", json{{"uids", json::array({"a", 1})}}, true},
        {"live_assist", json::object(), true},
        {"stop_capture", nullptr, false},
    };
    for (const auto& c : cases) {
        auto r = route(c.command, c.args);
        ASSERT_TRUE(r) << c.command;
        ASSERT_FALSE(r->has_value()) << c.command;
        // Both outcomes are errors, so the message decides which stage answered: the argument
        // check or the command's body.
        bool arg_error = r->error().message.starts_with("invalid args");
        EXPECT_EQ(arg_error, c.rejected) << c.command << " " << c.args.dump();
        if (!c.rejected) {
            EXPECT_EQ(r->error().text(), std::string(c.command) + " is not yet available") << c.command;
        }
    }
}

TEST_F(PluginTest, AudioSessionProcessesIsUnsupportedWithOrWithoutARecording) {
    for (bool recording : {false, true}) {
        // The recording stays in place until TearDown, so the pass without one has to come first.
        if (recording) put_live();
        auto r = route("plugin:capture|audio_session_processes", nullptr);
        ASSERT_TRUE(r && !r->has_value());
        EXPECT_EQ(r->error().kind, Error::Kind::Unsupported);
        EXPECT_EQ(r->error().text(), "Audio session process names are unavailable");
    }
}

TEST(PluginHelpers, RecordingsDirCreatesParentsAndIsStable) {
    fixture::TempDir tmp;
    auto base = tmp.path / "a" / "b";
    auto first = recordings_dir(base);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, base / "recordings");
    EXPECT_TRUE(std::filesystem::is_directory(*first));
    struct stat st {};
    ASSERT_EQ(::stat(first->c_str(), &st), 0);
    // 077 picks the permission bits of group and others; 0700 & 077 is 0.
    EXPECT_EQ(st.st_mode & 077, 0u) << "user-only folder";
    // The second call meets an existing folder and must succeed with the same path.
    auto again = recordings_dir(base);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);

    // A file in the way is an Io error, not success.
    std::filesystem::create_directories(tmp.path / "c");
    { std::ofstream(tmp.path / "c" / "recordings") << "x"; }
    auto blocked = recordings_dir(tmp.path / "c");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, Error::Kind::Io);
}

TEST(PluginHelpers, MillisSinceEpoch) {
    using namespace std::chrono;
    // The result is unsigned, so a time before 1970 has to be held at 0; a plain conversion of
    // -5000 would wrap to a huge number.
    EXPECT_EQ(millis_since_epoch(system_clock::time_point{} - seconds(5)), 0u);
    EXPECT_EQ(millis_since_epoch(system_clock::time_point{}), 0u);
    // Parts of a millisecond are cut off, not rounded: 1234.999999 ms gives 1234.
    EXPECT_EQ(millis_since_epoch(system_clock::time_point{} + nanoseconds(1'234'999'999)), 1234u);
    EXPECT_GT(now_millis_u64(), 1'600'000'000'000u);
}

}  // namespace
