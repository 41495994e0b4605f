// The all-day recording in the real program, driven through the main page's
// invoke channel under a private desktop and sound server: pieces of eight
// seconds, speech from espeak-ng into the fake microphone, the real scan
// child judging each piece, and a kill in the middle of a day.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <test_support/eventually.hpp>
#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include "control_client.hpp"
#include "mobile/files.hpp"

namespace {

using shell::testing::Child;
using shell::testing::ControlClient;
using shell::testing::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string run(const std::string& cmd) { return test_support::run_shell(cmd).out; }

// One program with its own data folder; invoke answers {ok} or {err}.
struct Program {
    fs::path dir;
    fs::path data = dir / "data";
    fs::path allday = data / "io.nupi.desktop" / "recordings" / "allday";
    Child child;
    ControlClient control;

    explicit Program(fs::path d) : dir(std::move(d)) {}
    void start() {
        const std::string sock = (dir / "control.sock").string();
        fs::remove(sock);
        ASSERT_TRUE(child
                        .start({NUPI_PROGRAM}, {"NUPI_TEST_SOCKET=" + sock, "NUPI_TEST_PIECE_SEC=8",
                                                "XDG_DATA_HOME=" + data.string()})
                        .has_value());
        ASSERT_TRUE(control.connect(sock, 60s).has_value());
        ASSERT_TRUE(
            control.wait_until("main", "return document.readyState === 'complete' && !!window.__NUPI_IPC__", 60s)
                .has_value());
    }
    Json invoke(const std::string& name, const Json& args = Json::object(), std::chrono::seconds limit = 60s) {
        auto r = control.eval("main",
                              "try { return { ok: await window.__NUPI_IPC__.invoke(" + Json("plugin:capture|" + name).dump() +
                                  ", " + args.dump() + ") }; } catch (e) { return { err: String(e) }; }",
                              limit);
        EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error());
        return r ? *r : Json();
    }
    Json ok(const std::string& name, const Json& args = Json::object(), std::chrono::seconds limit = 60s) {
        Json r = invoke(name, args, limit);
        EXPECT_TRUE(r.contains("ok")) << name << ": " << r.dump();
        return r.contains("ok") ? r["ok"] : Json();
    }
    std::string err(const std::string& name, const Json& args = Json::object()) {
        Json r = invoke(name, args);
        EXPECT_TRUE(r.contains("err")) << name << ": " << r.dump();
        return r.value("err", "");
    }
};

// Speech looped from one sentence, as 48 kHz mono.
fs::path speech(const fs::path& dir, int seconds) {
    const fs::path wav = dir / "speech.wav";
    run("espeak-ng -w '" + wav.string() + ".one.wav' 'the quarterly meeting starts now, please share your screen so "
        "we can begin' && sox '" + wav.string() + ".one.wav' -r 48000 -c 1 '" + wav.string() + "' repeat 8 trim 0 " +
        std::to_string(seconds) + " 2>&1");
    return wav;
}

double decoded_sec(const fs::path& file, const fs::path& out) {
    run("opusdec --quiet --rate 48000 --float '" + file.string() + "' '" + out.string() + "' 2>&1");
    std::error_code ec;
    return static_cast<double>(fs::file_size(out, ec)) / 8 / 48000;
}

std::set<std::string> files_under(const fs::path& root) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file() && it->path().extension() == ".ogg") out.insert(it->path().string());
    return out;
}

void preflight() {
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under with-pulse";
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under with-desktop";
}

TEST(AllDay, SpeechThenQuietBecomesOnePlacedMeeting) {
#if !NUPI_HAVE_SPEECH_MODEL
    GTEST_SKIP() << "this build carries no speech model: every piece is kept as speech";
#endif
    preflight();
    const test_support::TempDir tmp(fs::temp_directory_path(), "nupi-day-e2e-");
    Program nupi(tmp.path);
    nupi.start();
    const fs::path wav = speech(tmp.path, 12);

    // A meeting recording keeps the day idle, and leaves no piece behind.
    const Json meeting = {{"meetingId", "standup"}, {"sourceId", nullptr}, {"microphone", true}, {"system", true},
                          {"micUid", nullptr},      {"outputUid", nullptr}, {"assist", false},  {"limitSec", nullptr}};
    nupi.ok("start_capture", {{"payload", meeting}});
    EXPECT_EQ(nupi.err("start_all_day"), "a recording is already open");
    EXPECT_EQ(nupi.ok("all_day_status")["running"], false);
    EXPECT_TRUE(files_under(nupi.allday / "pieces").empty());
    nupi.ok("stop_capture");

    const Json started = nupi.ok("start_all_day");
    EXPECT_EQ(started["running"], true);
    EXPECT_EQ(nupi.err("start_all_day"), "Записът вече върви.");
    // Twelve seconds of speech from just after the start: it lies in the
    // first two pieces even when the sound server is slow to play it.
    ASSERT_TRUE(test_support::eventually([&] { return nupi.ok("all_day_live").value("writtenSec", 0.0) > 0.3; }, 60s));
    Child voice;
    ASSERT_TRUE(voice.start({"/usr/bin/paplay", "--device=mic_feed", wav.string()}, {}).has_value());
    // Two pieces of speech, then quiet until a silent piece was judged.
    ASSERT_TRUE(test_support::eventually(
        [&] { return nupi.ok("all_day_status").value("silentPieces", 0) >= 1; }, 180s));
    const Json first = nupi.ok("all_day_live");
    std::this_thread::sleep_for(300ms);
    const Json second = nupi.ok("all_day_live");
    EXPECT_EQ(first["running"], true);
    EXPECT_GT(second["writtenSec"].get<double>(), 16.0);

    // While the day stops, a start is told the day is still closing.
    auto stopping = nupi.control.eval(
        "main", "window.__dayStop = window.__NUPI_IPC__.invoke('plugin:capture|stop_all_day'); return true;", 30s);
    ASSERT_TRUE(stopping.has_value());
    // The stop judges the last piece with the scan child, so the day stays
    // in "stopping" for a while.
    ASSERT_TRUE(test_support::eventually([&] { return nupi.ok("all_day_status").value("stopping", false); }, 30s));
    EXPECT_EQ(nupi.err("start_all_day"), "Предишният запис още се затваря.");
    auto r = nupi.control.eval("main", "return await window.__dayStop;", 300s);
    ASSERT_TRUE(r.has_value()) << r.error();
    const Json stopped = *r;
    EXPECT_EQ(stopped["running"], false) << stopped.dump();
    EXPECT_EQ(stopped["endedBy"], "person");
    ASSERT_EQ(stopped["closed"].size(), 1u) << stopped.dump();
    const Json& m = stopped["closed"][0];
    EXPECT_EQ(m["pieces"], 2) << m.dump();
    EXPECT_EQ(m["closedBy"], "stop");
    const std::string id = m["id"];
    const fs::path file = nupi.allday / "meetings" / (id + ".ogg");
    const fs::path segment = nupi.allday / "meetings" / "segments" / id / "1.ogg";
    EXPECT_EQ(m["path"], file.string());
    EXPECT_NEAR(decoded_sec(file, tmp.path / "m.f32"), 8.0, 0.1);
    EXPECT_NEAR(decoded_sec(segment, tmp.path / "s.f32"), 8.0, 0.1);
    EXPECT_EQ(run("opusinfo '" + file.string() + "' 2>&1").find("ERROR"), std::string::npos);
    // The quiet pieces stay held.
    EXPECT_FALSE(files_under(nupi.allday / "pieces").empty());
    auto sent = upload::pieces_of(file);
    ASSERT_TRUE(sent.has_value()) << sent.error();
    EXPECT_EQ(*sent, (std::vector<fs::path>{file, segment}));

    // Python's reader of the journal agrees with the summary.
    const std::string py = run(
        "/usr/bin/python3 -c 'import json,sys; j=json.load(open(sys.argv[1])); d=j[\"day\"]; "
        "c=[m for m in j[\"plan\"][\"closed\"] if m[\"placed\"]]; "
        "print(d[\"running\"], d[\"endedBy\"], d[\"limitSec\"], len(c), c[0][\"id\"], c[0][\"closedBy\"], "
        "len(c[0][\"pieces\"]), int(d[\"stoppedAt\"]*1000))' '" +
        (nupi.allday / "day.json").string() + "'");
    EXPECT_EQ(py, "False person 43200.0 1 " + id + " stop 2 " + std::to_string(stopped["stoppedAt"].get<uint64_t>()) +
                      "\n");

    EXPECT_EQ(nupi.ok("all_day_ack", {{"payload", {{"id", id}}}}), Json::parse(R"({"ok":true})"));
    EXPECT_TRUE(nupi.ok("all_day_status")["closed"].empty());
    EXPECT_TRUE(nupi.err("all_day_ack", {{"payload", Json::object()}}).ends_with("missing field `id`"));
    nupi.child.kill();
}

TEST(AllDay, AKilledDayIsClosedAtTheNextStart) {
    preflight();
    const test_support::TempDir tmp(fs::temp_directory_path(), "nupi-day-kill-");
    const fs::path wav = speech(tmp.path, 30);
    {
        Program nupi(tmp.path);
        // An earlier day left the numbering at 5.
        fs::create_directories(nupi.allday);
        std::ofstream(nupi.allday / "day.json") << R"({"day":{"nextIndex":5},"plan":{"pieces":[],"closed":[]}})";
        nupi.start();
        nupi.ok("start_all_day", {{"payload", Json::array({nullptr, nullptr, nullptr})}});
        Child voice;
        ASSERT_TRUE(voice.start({"/usr/bin/paplay", "--device=mic_feed", wav.string()}, {}).has_value());
        // Killed while its first piece, full of speech, is being written.
        ASSERT_TRUE(test_support::eventually(
            [&] { return nupi.ok("all_day_live").value("writtenSec", 0.0) >= 6.5; }, 120s));
        nupi.child.kill();
    }
    Program again(tmp.path);
    const fs::path pieces = again.allday / "pieces";
    ASSERT_TRUE(fs::exists(pieces / "5.ogg"));
    // A leftover from some earlier run, cut short and older than the day.
    const fs::path cut = pieces / "2.ogg";
    ASSERT_TRUE(fs::copy_file(pieces / "5.ogg", cut));
    ASSERT_EQ(::truncate(cut.c_str(), 20), 0);
    run("touch -d '1 hour ago' '" + cut.string() + "'");
    const auto before = files_under(again.allday);
    double latest = 0;
    for (const auto& f : before) {
        struct stat st {};
        ::stat(f.c_str(), &st);
        latest = std::max(latest, static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9);
    }

    again.start();
    const Json s = again.ok("all_day_status");
    EXPECT_EQ(s["running"], false) << s.dump();
    EXPECT_EQ(s["endedBy"], "killed");
    EXPECT_NEAR(s.value("stoppedAt", 0.0), latest * 1000.0, 2.0) << "the latest piece end";
    bool killed = false, unreadable = false;
    for (const auto& m : s["closed"]) {
        if (m["closedBy"] == "killed" && m["pieces"] == 1) killed = m["fileDurationSec"].get<double>() > 5.0;
        if (m["closedBy"] == "unreadable" && m["pieces"] == 1) unreadable = true;
    }
    EXPECT_TRUE(killed) << "the piece written at the kill is speech, in the meeting the kill closed: " << s.dump();
    EXPECT_TRUE(unreadable) << s.dump();
    EXPECT_TRUE(files_under(pieces).empty()) << "both pieces were placed";
    // No piece file is lost: each is now a meeting's file.
    EXPECT_EQ(files_under(again.allday).size(), before.size());
    again.child.kill();
}

}  // namespace
