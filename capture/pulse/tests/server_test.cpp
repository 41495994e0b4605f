// Sessions, snapshots, devices and meeting applications against the
// harness's PulseAudio server (see tests/harness/with-pulse).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "capture/linux/devices.hpp"
#include "capture/linux/machine.hpp"
#include "capture/linux/snapshot.hpp"
#include "capture/linux/watch.hpp"
#include "fixture.hpp"
#include <test_support/sound_server.hpp>

using namespace capture;
using namespace std::chrono_literals;
using nupi_test::Child;

namespace {
// A fake meeting application: a pacat stream with the given properties.
// The process id is set to 1 so that it does not count as our own child.
Child client(const std::string& props, const std::string& device, bool record) {
    std::vector<std::string> argv{"pacat", record ? "--record" : "--playback", "--device=" + device,
                                  "--latency-msec=50"};
    if (!record) argv.push_back("/dev/zero");
    else argv.push_back("/dev/null");
    return Child(argv, {{"PULSE_PROP", "application.process.id=1 " + props}});
}

std::vector<models::Source> sources_now() {
    auto s = linux::list_sources();
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    return s ? *s : std::vector<models::Source>{};
}
}  // namespace

TEST(Server, ListDevicesShowsTheFixture) {
    auto d = linux::list_devices();
    ASSERT_TRUE(d);
    EXPECT_EQ(nlohmann::ordered_json(*d).dump(),
              R"({"inputs":[{"uid":"fake_mic","name":"Fake microphone"},{"uid":"quiet_mic","name":"Quiet microphone"}],)"
              R"("outputs":[{"uid":"meeting","name":"Meeting"},{"uid":"second","name":"Second output"},)"
              R"({"uid":"mic_feed","name":"MicFeed"},{"uid":"quiet_feed","name":"QuietFeed"}],)"
              R"("defaultInput":"fake_mic","defaultOutput":"meeting"})");
}

TEST(Server, DefaultInputThatIsAMonitorIsNull) {
    nupi_test::sh("pactl set-default-source meeting.monitor");
    auto d = linux::list_devices();
    nupi_test::sh("pactl set-default-source fake_mic");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->default_input, std::nullopt);
    EXPECT_EQ(d->inputs.size(), 2u);
}

TEST(Server, LookSortsSourcesIntoInputsAndMonitors) {
    auto l = linux::pulse::look();
    ASSERT_TRUE(l);
    if (test_support::sound::pipewire()) EXPECT_TRUE(l->server.name.starts_with("PulseAudio (on PipeWire ")) << l->server.name;
    else EXPECT_EQ(l->server.name, "pulseaudio");
    EXPECT_FALSE(l->server.version.empty());
    EXPECT_EQ(l->server.default_sink, "meeting");
    ASSERT_EQ(l->inputs.size(), 2u);
    EXPECT_EQ(l->inputs[0].channels, 1);
    ASSERT_TRUE(l->inputs[0].map);
    ASSERT_EQ(l->monitors.size(), 4u);
    EXPECT_EQ(l->monitors[0].name, "meeting.monitor");
    EXPECT_EQ(l->outputs[0].channels, 2);
    EXPECT_FALSE(l->outputs[0].bus);
}

TEST(Server, ListSourcesWithFakeMeetingApps) {
    EXPECT_EQ(nlohmann::ordered_json(sources_now()).dump(), "[]");
    {
        auto zoom_mic = client("application.process.binary=zoom", "fake_mic", true);
        auto zoom_out = client("application.process.binary=/opt/zoom/zoom", "meeting", false);
        auto firefox = client("application.id=org.mozilla.firefox application.process.binary=other", "meeting", false);
        auto slack = client("application.process.binary=slack", "fake_mic", true);
        auto chrome_monitor = client("application.process.binary=chrome", "meeting.monitor", true);
        ASSERT_TRUE(nupi_test::eventually([] { return sources_now().size() == 3; }, 3s));
        EXPECT_EQ(nlohmann::ordered_json(sources_now()).dump(),
                  R"([{"id":"linux:firefox","name":"Firefox","meetingApp":true,"active":true,"inCall":false,"micOpen":false},)"
                  R"({"id":"linux:slack","name":"Slack","meetingApp":true,"active":false,"inCall":false,"micOpen":false},)"
                  R"({"id":"linux:zoom","name":"Zoom","meetingApp":true,"active":true,"inCall":true,"micOpen":true}])");
    }
    // Our own child's streams are never listed, whatever they claim.
    Child own({"pacat", "--device=meeting", "/dev/zero"}, {{"PULSE_PROP", "application.process.binary=zoom"}});
    ASSERT_TRUE(nupi_test::eventually(
        [] {
            auto s = linux::pulse::Session::open();
            auto play = s ? s->playback_streams() : std::nullopt;
            return play && std::any_of(play->begin(), play->end(),
                                       [](const auto& p) { return p.props.process_binary == "zoom"; });
        },
        3s));
    EXPECT_EQ(nlohmann::ordered_json(sources_now()).dump(), "[]");
}

// Our clients on the server, by the process id they name.
size_t own_clients() {
    auto list = nupi_test::sh("pactl list clients");
    const std::string line = "application.process.id = \"" + std::to_string(::getpid()) + "\"";
    size_t n = 0;
    for (auto at = list.find(line); at != std::string::npos; at = list.find(line, at + 1)) ++n;
    return n;
}

// The check keeps one connection between calls; a server restarted on the
// same socket answers the first check after it, from what it holds itself:
// nothing of the old server's streams, and a new stream once it plays.
TEST(Server, ListSourcesFollowsAServerRestart) {
    {
        auto zoom = client("application.process.binary=zoom", "fake_mic", true);
        ASSERT_TRUE(nupi_test::eventually([] { return sources_now().size() == 1; }, 3s));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(sources_now().size(), 1u);
        EXPECT_EQ(own_clients(), 1u);
        auto pid = nupi_test::sh(std::string(NUPI_HARNESS_DIR) + "/pulse-ctl restart", 60);
        ASSERT_NE(std::atoi(pid.c_str()), 0) << pid;
        auto first = linux::list_sources();
        ASSERT_TRUE(first) << first.error().message;
        EXPECT_EQ(nlohmann::ordered_json(*first).dump(), "[]");
    }
    EXPECT_EQ(own_clients(), 1u);
    auto firefox = client("application.id=org.mozilla.firefox", "meeting", false);
    ASSERT_TRUE(nupi_test::eventually([] { return sources_now().size() == 1; }, 5s));
    EXPECT_EQ(sources_now()[0].id, "linux:firefox");
}

// A server that stops answering fails the kept connection's check at its
// deadline, and the check answers again once the server does.
TEST(Server, ListSourcesRecoversFromAFrozenServer) {
    auto pid = nupi_test::server_pid();
    ASSERT_TRUE(pid);
    ASSERT_TRUE(linux::list_sources());
    {
        nupi_test::Frozen frozen(*pid);
        EXPECT_FALSE(linux::list_sources());
    }
    auto slack = client("application.process.binary=slack", "fake_mic", true);
    ASSERT_TRUE(nupi_test::eventually([] { return sources_now().size() == 1; }, 5s));
    EXPECT_EQ(sources_now()[0].id, "linux:slack");
}

TEST(Server, RoutedFindsCalls) {
    auto phone = client("application.process.binary=phoneapp media.role=phone", "second", false);
    auto teams_mic = client("application.process.binary=teams", "fake_mic", true);
    auto teams_out = client("application.process.binary=teams", "meeting", false);
    auto music = client("application.process.binary=music", "meeting", false);
    std::optional<std::vector<linux_way::Call>> calls;
    ASSERT_TRUE(nupi_test::eventually(
        [&] {
            auto r = linux::pulse::routed();
            calls = r ? r->second : std::nullopt;
            // PipeWire shows a new stream corked until it first runs.
            return calls && calls->size() == 2 &&
                   std::all_of(calls->begin(), calls->end(), [](const auto& c) { return c.live; });
        },
        3s));
    std::vector<std::string> sinks;
    for (const auto& c : *calls) sinks.push_back(c.sink);
    std::sort(sinks.begin(), sinks.end());
    EXPECT_EQ(sinks, (std::vector<std::string>{"meeting", "second"}));
}

TEST(Server, MachineLineNamesTheServer) {
    auto line = linux::machine::os();
    const char* name = test_support::sound::pipewire() ? " \u00b7 PulseAudio (on PipeWire " : " \u00b7 pulseaudio ";
    EXPECT_NE(line.find(name), std::string::npos) << line;
}

// A frozen server: the session gives up at its deadline, and every
// question answers absent within it.
TEST(Server, FrozenServerAnswersAbsentAtTheDeadline) {
    auto pid = nupi_test::server_pid();
    ASSERT_TRUE(pid);
    {
        nupi_test::Frozen frozen(*pid);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(linux::pulse::Session::open());
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(took, 1400ms);
        EXPECT_LT(took, 2500ms);
        auto d = linux::list_devices();
        ASSERT_TRUE(d);
        EXPECT_TRUE(d->inputs.empty());
        EXPECT_FALSE(linux::list_sources());
    }
    // Frozen after connecting: the questions share what is left.
    auto s = linux::pulse::Session::open();
    ASSERT_TRUE(s);
    nupi_test::Frozen frozen(*pid);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(s->server());
    EXPECT_FALSE(s->sinks());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1600ms);
}

// A source named like a monitor that monitors no sink is neither an input
// nor a monitor.
TEST(Server, SourceNamedLikeAMonitorIsDropped) {
    auto module = nupi_test::sh(
        "pactl load-module module-remap-source source_name=odd.monitor master=quiet_feed.monitor channels=1 "
        "channel_map=mono master_channel_map=front-left");
    ASSERT_FALSE(module.empty());
    ASSERT_NE(nupi_test::sh("pactl list short sources").find("odd.monitor"), std::string::npos) << module;
    auto l = linux::pulse::look();
    nupi_test::sh("pactl unload-module " + module);
    ASSERT_TRUE(l);
    for (const auto& d : l->inputs) EXPECT_NE(d.name, "odd.monitor");
    for (const auto& m : l->monitors) EXPECT_NE(m.name, "odd.monitor");
    EXPECT_EQ(l->inputs.size(), 2u);
    EXPECT_EQ(l->monitors.size(), 4u);
}

namespace {
// What a sources watch told, in order.
struct Told {
    std::mutex m;
    std::vector<bool> seen;
    linux::pulse::SourcesWatch::Tell tell() {
        return [this](bool watching) {
            std::lock_guard lock(m);
            seen.push_back(watching);
        };
    }
    std::vector<bool> all() {
        std::lock_guard lock(m);
        return seen;
    }
    size_t count() { return all().size(); }
};
}  // namespace

// Connecting tells once (what was read before may be from another server);
// then one change after each read is told, however many follow, and a quiet
// server tells nothing.
TEST(SourcesWatch, TellsTheFirstChangeAfterEachRead) {
    Told told;
    auto w = linux::pulse::SourcesWatch::start(told.tell());
    ASSERT_TRUE(w);
    ASSERT_TRUE(nupi_test::eventually([&] { return w->live() && told.count() == 1; }, 5s));
    w->reading();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(told.count(), 1u) << "a quiet server told a change";
    {
        auto zoom = client("application.process.binary=zoom", "fake_mic", true);
        ASSERT_TRUE(nupi_test::eventually([&] { return told.count() == 2; }, 3s)) << "a new recording stream";
        auto firefox = client("application.id=org.mozilla.firefox", "meeting", false);
        ASSERT_TRUE(nupi_test::eventually([] { return sources_now().size() == 2; }, 3s));
        EXPECT_EQ(told.count(), 2u) << "told again before a read";
        w->reading();
    }
    ASSERT_TRUE(nupi_test::eventually([&] { return told.count() == 3; }, 3s)) << "streams that ended";
    EXPECT_EQ(told.all(), (std::vector<bool>{true, true, true}));
    // An input that comes or goes changes which recording streams count.
    w->reading();
    auto module = nupi_test::sh("pactl load-module module-null-sink sink_name=watch_probe");
    ASSERT_TRUE(nupi_test::eventually([&] { return told.count() == 4; }, 3s)) << module;
    nupi_test::sh("pactl unload-module " + module);
}

// The list command tells the installed watch of its reads: a reader that
// asks to be told hears at once that it may rely on the watch; a plain read
// only makes the next change told.
TEST(SourcesWatch, TheListCommandTellsItsReadsToTheInstalledWatch) {
    Told told;
    auto shared = std::shared_ptr<linux::pulse::SourcesWatch>(linux::pulse::SourcesWatch::start(told.tell()));
    ASSERT_TRUE(shared);
    ASSERT_TRUE(nupi_test::eventually([&] { return shared->live() && told.count() == 1; }, 5s));
    linux::pulse::install_sources_watch(shared);
    ASSERT_TRUE(linux::list_sources(true));
    EXPECT_EQ(told.count(), 2u);
    ASSERT_TRUE(linux::list_sources(true));
    EXPECT_EQ(told.count(), 3u);
    ASSERT_TRUE(linux::list_sources(false));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(told.count(), 3u);
    {
        auto slack = client("application.process.binary=slack", "fake_mic", true);
        ASSERT_TRUE(nupi_test::eventually([&] { return told.count() == 4; }, 3s));
    }
    // Uninstalled: stopped at once, nothing more is told, reads still answer.
    linux::pulse::install_sources_watch(nullptr);
    EXPECT_FALSE(shared->live());
    const auto before = told.count();
    ASSERT_TRUE(linux::list_sources(true));
    auto zoom = client("application.process.binary=zoom", "fake_mic", true);
    ASSERT_TRUE(nupi_test::eventually([] { return sources_now().size() == 1; }, 3s));
    EXPECT_EQ(told.count(), before);
}

// A server that goes away is told (the reader must ask again), tried again,
// and watched anew once it is back.
TEST(SourcesWatch, AServerRestartIsToldAndWatchedAnew) {
    Told told;
    auto w = linux::pulse::SourcesWatch::start(told.tell(), 200ms);
    ASSERT_TRUE(w);
    ASSERT_TRUE(nupi_test::eventually([&] { return w->live() && told.count() == 1; }, 5s));
    w->reading();
    auto pid = nupi_test::sh(std::string(NUPI_HARNESS_DIR) + "/pulse-ctl restart", 60);
    ASSERT_NE(std::atoi(pid.c_str()), 0) << pid;
    ASSERT_TRUE(nupi_test::eventually([&] { return w->live() && told.count() >= 3; }, 10s));
    auto seen = told.all();
    EXPECT_EQ(seen[1], false);
    EXPECT_EQ(seen.back(), true);
    w->reading();
    const auto before = told.count();
    auto zoom = client("application.process.binary=zoom", "fake_mic", true);
    ASSERT_TRUE(nupi_test::eventually([&] { return told.count() == before + 1; }, 5s)) << "the new server's streams";
}

// With no server there is nothing to watch: nothing is told, a reader gets
// no promise, and stopping does not wait on the retries.
TEST(SourcesWatch, NoServerTellsNothing) {
    const char* was = std::getenv("PULSE_SERVER");
    const std::string saved = was ? was : "";
    ::setenv("PULSE_SERVER", "unix:/nonexistent/nupi-no-server", 1);
    Told told;
    auto w = linux::pulse::SourcesWatch::start(told.tell(), 100ms);
    ASSERT_TRUE(w);
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(w->live());
    w->offer();
    EXPECT_EQ(told.count(), 0u);
    w.reset();
    if (was) ::setenv("PULSE_SERVER", saved.c_str(), 1);
    else ::unsetenv("PULSE_SERVER");
}
