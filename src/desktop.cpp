#include "desktop.hpp"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app_context.hpp"
#include "base/lane.hpp"
#if NUPI_HAVE_CAPTURE
#include "capture/assist/doors.hpp"
#include "capture/linux/capture.hpp"
#include "capture/linux/watch.hpp"
#include "capture/plugin.hpp"
#include "capture/session/last_words.hpp"
#include "capture/session/orphans.hpp"
#include "capture/session/session.hpp"
#include "capture/session/watchdog.hpp"
#include "capture/day/child.hpp"
#include "capture/day/commands.hpp"
#include "capture/day/loop.hpp"
#endif
#include "dictate/bodies.hpp"
#include "dictate/dictate.hpp"
#include "dictation/bodies.hpp"
#include "pill/window.hpp"
#include "early.hpp"
#include "handover.hpp"
#include "idle_holds.hpp"
#include "opened.hpp"
#include "relaunch.hpp"
#include "shell/dialogs.hpp"
#include "shell/single_instance.hpp"
#include "shell/start_marks.hpp"
#include "shell/updater.hpp"
#include "update_place.hpp"
#include "desktop_bodies.hpp"
#include "device_facts.hpp"
#include "linux/webview_mic.hpp"
#include "linux_broker.hpp"
#include "linux_input_install.hpp"
#include "dispatch.hpp"
#include "linux/bodies.hpp"
#include "linux/focus.hpp"
#include "linux/notice.hpp"
#include "linux/talk.hpp"
#include "notes_clipboard.hpp"
#include "side/browser_meeting.hpp"
#include "side/captions.hpp"
#include "side/card.hpp"
#include "side/crash_reports.hpp"
#include "side/files.hpp"
#include "side/notify.hpp"
#include "side/bodies.hpp"
#if NUPI_HAVE_MOBILE
#include "mobile/signin.hpp"
#include "notes_bodies.hpp"
#endif
#include "helper.hpp"
#include "shell/opener.hpp"
#include "tirvo/tirvo.hpp"
#include "shell/window_state.hpp"
#include "tray.hpp"
#include "window_actions.hpp"
#include "window_place.hpp"
#include "window_environment.hpp"
#include "config.hpp"

namespace device {

shell::Plugin init_with(const std::map<std::string, std::string>& linux_facts) {
  shell::Plugin p;
  p.name = std::string(PLUGIN);
  p.init_scripts.push_back(init_script(linux_facts));
  return p;
}

}  // namespace device

namespace desktop {
namespace {

shell::Plugin flavour_plugin() {
  shell::Plugin p;
  p.name = std::string(flavour::PLUGIN);
  p.init_scripts.push_back(flavour::init_script());
#if NUPI_TESTING
  // Test builds: the pages' API server may be named at run time.
  if (const char* base = std::getenv("NUPI_TEST_API_BASE"); base != nullptr && *base != '\0')
    p.init_scripts.push_back("window.__NUPI_TEST_API_BASE__ = " + shell::Json(std::string(base)).dump() + ";");
#endif
  return p;
}

#if NUPI_HAVE_MOBILE
// Browser trips wait up to five minutes for the browser's return: an exit
// ends every one of them at once, and none starts after it.
shell::Plugin trips_plugin() {
  shell::Plugin p;
  p.name = "trips";
  p.on_exit = [](shell::App&) { signin::end_trips(); };
  return p;
}
#endif

// The recording engine's commands, run at once or as tasks as it says.
#if NUPI_HAVE_CAPTURE
std::unique_ptr<capture::day::Watch>& day_watch() {
  static std::unique_ptr<capture::day::Watch> w;
  return w;
}

// What the day loop needs of the recording session.
capture::day::Hooks day_hooks() {
  return {.state = &capture::capture_state(),
          .stop_now = []() -> std::expected<void, std::string> {
            auto session = capture::session::installed();
            if (!session) return std::unexpected(std::string("nothing is recording"));
            auto r = session->stop_now();
            if (!r) return std::unexpected(r.error().text());
            return {};
          },
          .judge = {}};
}

// Live assist's commands, one at a time in arrival order. The lane lives
// for the process, like the commands it serves: a command still waiting at
// exit must not hold the exit up.
base::Lane& assist_lane() {
  static base::Lane& lane = *new base::Lane("nupi-assist-cmd");
  return lane;
}

shell::Plugin capture_plugin() {
  shell::Plugin p;
  p.name = std::string(capture::plugin::NAME);
  p.on_command = [](shell::App& app, const shell::Invoke& call, shell::Responder reply) {
    const auto cmd = capture::plugin::find(call.command);
    const std::string not_found = fmt::format("Command {}{} not found", capture::plugin::PREFIX, call.command);
    if (!cmd) return reply.fail(not_found);
    // Live assist may wait for a stop or a file: off the main thread, in arrival order.
    if (call.command == "live_assist") {
      return assist_lane().post([args = nlohmann::json(call.args), reply] {
        auto out = capture::assist_doors::command(args);
        if (out) return reply.ok(std::move(*out));
        reply.fail(out.error());
      });
    }
    auto work = [name = call.command, args = nlohmann::json(call.args), reply, not_found,
                 local_data = app.folders().local_data] {
      auto out = capture::day::route(name, args, local_data);
      if (!out) out = capture::session::route(name, args);
      if (!out) return reply.fail(not_found);
      if (*out) return reply.ok(std::move(**out));
      reply.fail(out->error().text());
    };
    if (capture::day::blocks(call.command)) app.runtime().spawn_blocking(std::move(work));
    else if (cmd->runs == capture::plugin::Runs::Task) app.runtime().spawn(std::move(work));
    else work();
  };
  // The recording session records into "recordings" under local data, from
  // the sound server's microphone and output monitor; its watchdog lives
  // as long as the plug-in.
  auto watchdog = std::make_shared<std::unique_ptr<capture::session::Watchdog>>();
  p.setup = [watchdog](shell::App& app) -> std::expected<void, std::string> {
    // Nothing records yet: files of starts that never got their first sound go.
    for (const auto& name : capture::orphans::sweep_unrecorded(app.folders().local_data / "recordings"))
      fmt::print(stderr, "[nupi] removed {}: a recording without sound\n", name);
    auto session = std::make_shared<capture::session::Session>(
        capture::capture_state(), app.folders().local_data / "recordings",
        std::make_shared<capture::linux::PulseCapturer>());
    capture::session::install(session);
    capture::assist_doors::setup(app.runtime().io(), app.folders().app_data);
    capture::assist_hook::install(&capture::assist_doors::assist_begin);
    capture::session::Watchdog::Hooks hooks;
    shell::App* shell_app = &app;
    hooks.tell_stuck = [shell_app](bool stuck) -> std::expected<void, std::string> {
      try {
        shell_app->emit("capture://stuck", shell::Json(stuck));
      } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
      }
      return {};
    };
    std::weak_ptr<capture::session::Session> limited = session;
    hooks.after_tick = [limited] {
      if (auto s = limited.lock()) s->check_limit();
    };
    *watchdog = std::make_unique<capture::session::Watchdog>(session, std::move(hooks));
    capture::linux::set_nudge([] { capture::session::nudge(); });
    (*watchdog)->start();
    // The all-day loop, "nupi-day", watches the day from here on.
    day_watch() = capture::day::watch(capture::day::days(), day_hooks());
    // The main window's meeting-application poll asks the server again only
    // after this watch tells it something changed.
    capture::linux::pulse::install_sources_watch(capture::linux::pulse::SourcesWatch::start([shell_app](bool watching) {
      try {
        shell_app->emit_to("main", "nupi://sources-changed", shell::Json::object({{"watching", watching}}));
      } catch (const std::exception& e) {
        fmt::print(stderr, "[nupi] sources watch: {}\n", e.what());
      }
    }));
    // Last: from here SIGTERM and SIGHUP finish the recording's file and end
    // the program in order, in place of the shell's own SIGTERM exit.
    capture::last_words::install([shell_app](int) {
      if (auto s = capture::session::installed()) (void)s->stop_now();
      shell_app->exit(0);
    });
    return {};
  };
  // The day loop ends first (a stop may still close the day's recording),
  // then the watchdog; dropping the session then finishes a running
  // recording's file.
  p.on_exit = [watchdog](shell::App&) {
    capture::linux::pulse::install_sources_watch(nullptr);
    day_watch().reset();
    capture::linux::set_nudge({});
    watchdog->reset();
    capture::assist_doors::teardown();
    capture::session::install(nullptr);
  };
  return p;
}
#else
// A build without the recording engine answers honestly.
shell::Plugin capture_plugin() {
  shell::Plugin p;
  p.name = "capture";
  p.on_command = [](shell::App&, const shell::Invoke& call, shell::Responder reply) {
    reply.fail(fmt::format("plugin:capture|{} is not available yet in this build", call.command));
  };
  return p;
}
#endif

[[noreturn]] void fatal(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::exit(101);
}

// The files the open dialog (or a drop) handed to the pages in this run.
pick::ChosenFiles& chosen_files() {
  static pick::ChosenFiles chosen;
  return chosen;
}

#if NUPI_HAVE_MOBILE
// What the notes service client may touch and where its events go.
mobile::Context notes_context(const nupi::Call& c) {
  mobile::Context ctx;
  if (!c.app) return ctx;
  shell::App* app = c.app;
  ctx.emit = [app](std::string_view event, const nlohmann::ordered_json& payload) {
    app->emit(std::string(event), payload);
  };
  const auto& local = app->folders().local_data;
  ctx.allowed.roots = {local / "recordings", local / "imports"};
  ctx.allowed.chosen = [](const std::filesystem::path& p) { return chosen_files().has(p); };
  return ctx;
}

// Browser trips open the user's default browser through the opener, offer
// the link to the pages when none starts, and bring the main window back.
signin::Hands browser_hands(const nupi::Call& c) {
  signin::Hands h;
  h.open = [](const std::string& url) -> std::expected<void, std::string> {
    if (auto bad = shell::opener::url_problem(url)) return std::unexpected(*bad);
    if (auto r = tirvo::that_detached(url); !r) return std::unexpected(r.error().message());
    return {};
  };
  if (shell::App* app = c.app) {
    h.emit = [app](std::string_view event, const nlohmann::ordered_json& payload) {
      app->emit(std::string(event), payload);
      return true;
    };
    h.show = [app] { window_actions::show(*app); };
  }
  return h;
}
#endif

// The main window is in front when it is visible, not minimised and focused;
// a failed question counts as not in front (not minimised for that one).
notify::Notices::OfferFacts offer_facts() {
  notify::Notices::OfferFacts f;
  f.front = [](const nupi::Call& c) {
    if (!c.app) return false;
    auto main = c.app->window("main");
    if (!main) return false;
    auto visible = main->is_visible();
    if (!visible || !*visible) return false;
    auto minimized = main->is_minimized();
    if (minimized && *minimized) return false;
    auto focused = main->is_focused();
    return focused && *focused;
  };
#if NUPI_HAVE_CAPTURE
  f.recording = [] { return capture::is_recording(); };
#endif
  return f;
}

// The recording engine as the quit, restart and update decision sees it.
handover::Engine capture_engine() {
#if NUPI_HAVE_CAPTURE
  return {[] { return capture::is_recording(); }, [] { return capture::commands::seal(); },
          [] { return capture::commands::sealed(); }, [] { capture::commands::unseal(); }};
#else
  static std::atomic<bool> sealed{false};
  return {[] { return false; }, [] { return !sealed.exchange(true); }, [] { return sealed.load(); },
          [] { sealed.store(false); }};
#endif
}

// The updater's endpoint and key from the configuration.
shell::updater::Config updater_config() {
  shell::updater::Config c;
  std::string endpoint(nupi::config::update_endpoint());
#ifdef NUPI_TESTING
  if (const char* s = std::getenv("NUPI_TEST_UPDATE_SERVER"); s && *s)
    endpoint = std::string(s) + std::string(nupi::config::UPDATE_PATH);
#endif
  c.endpoints.push_back(std::move(endpoint));
  c.pubkey = std::string(nupi::config::UPDATER_PUBKEY);
  c.current_version = std::string(nupi::config::VERSION);
  return c;
}

// The one quit, restart and update decision of the process.
handover::Decisions& the_decisions() {
  static handover::Decisions d([](shell::App& app) { return handover::app_world(app, capture_engine()); });
  return d;
}

shell::Answer to_shell(nupi::Answer a) {
  if (!a) return std::unexpected(std::move(a.error()));
  if (auto* j = std::get_if<nupi::Json>(&*a)) return shell::Payload{shell::Json(std::move(*j))};
  return shell::Payload{std::move(std::get<nupi::Bytes>(*a))};
}

// The opener opens what the calling window's scopes allow: addresses by
// the grants of "plugin:opener|open_url", paths only inside the folders the
// program serves.
shell::opener::Options opener_options(std::shared_ptr<nupi::acl::Authority> authority) {
  shell::opener::Options o;
  o.url_allowed = [authority](shell::App&, std::string_view window, std::string_view url) -> std::optional<std::string> {
    auto d = authority->decide("plugin:opener|open_url", window);
    if (!d) return d.error();
    if (!nupi::acl::url_allowed(*d, url)) return std::string("the address is outside the allowed scopes");
    return std::nullopt;
  };
  o.path_allowed = [](shell::App& app, std::string_view, std::string_view path)
      -> std::expected<std::filesystem::path, std::string> {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(std::filesystem::path(path), ec);
    if (ec) return std::unexpected(ec.message());
    const auto& local = app.folders().local_data;
    for (const char* served : {"recordings", "imports", "dictations"}) {
      auto root = std::filesystem::weakly_canonical(local / served, ec);
      if (ec) continue;
      auto rel = canonical.lexically_relative(root);
      if (!rel.empty() && rel != "." && *rel.begin() != "..") return canonical;
    }
    return std::unexpected(std::string("the path is outside the served folders"));
  };
  return o;
}

}  // namespace

bool window_state_filter(std::string_view label) { return label == "main"; }

std::expected<void, std::string> setup(shell::App& app, nupi::acl::Authority& authority) {
  namespace marks = shell::start_marks;
  // 1. The updater for the main window, granted only now.
  marks::mark("setup-step", "updater");
  if (auto r = authority.add_capability(nupi::acl::DIRECT_UPDATER); !r) return std::unexpected(r.error());
  // 2. The tray; its quit goes through the one decision.
  marks::mark("setup-step", "tray");
  if (auto r = tray::build_tray(app, [](shell::App& a) {
        if (auto* d = the_decisions().get(&a)) (void)d->quit_or_show(handover::Ending::quit());
      });
      !r)
    return std::unexpected(r.error());
  // 3. The main window: kept on screen (window_place::keep_on_screen) and
  //    hidden after a quiet relaunch (relaunch::came_back_quietly) once
  //    those land; without a main window this step is skipped.
  marks::mark("setup-step", "main-window");
  if (auto main = app.window("main")) {
    window_place::keep_on_screen(*main);
    // A quiet relaunch after an idle install comes back into the tray only.
    if (relaunch::came_back_quietly(app)) (void)main->hide();
  }
  // 4. The subsystems install themselves, in this order: linux_notice
  //    (its listener must run, else set-up stops), then linux_input,
  //    dictate and dictation once they land, and the web view's microphone
  //    last.
  if (auto r = linux_notice::install(app); !r) return std::unexpected(r.error());
  linux_input::set_desktop_steps(
      {.gnome = linux_focus::gnome,
       .enable_user_extensions = linux_focus::enable_user_extensions,
       .enable_focus = linux_focus::enable,
       .session_type = [] { return linux_input::session_type(); },
       .accessibility = linux_input::accessibility,
       .permitted = {}},
      linux_focus::focus_ready);
  linux_input::install(app);
  dictate::install(app);
  dictation::install(app);
  webview_mic_linux::allow(app);
  return {};
}

void window_event(shell::App& app, shell::WindowEvent& event) {
  if (event.label() != "main") return;
  switch (event.kind()) {
    case shell::WindowEventKind::Resized:
    case shell::WindowEventKind::Moved:
      window_place::first_real_size(app, "main");
      if (auto main = app.window("main")) window_place::moved(*main);
      break;
    case shell::WindowEventKind::CloseRequested: {
      // Closing main only hides it; the program lives on.
      event.prevent_close();
      window_place::save(app);
      if (auto main = app.window("main")) (void)main->hide();
      break;
    }
    default:
      break;
  }
}

int run() {
  // 1. The context, built on its own big-stack thread and awaited.
  auto context = nupi::build_context_on_big_stack(shell::compiled_assets());
  shell::start_marks::mark("context-built");
  auto authority = context.authority;

  // 2. Device facts; login1 decides the session type when it knows one.
  linux_input::use_login1_session_type();
  // The foreground lookup answers only for a confirmed, unlocked session.
  linux_focus::set_unlocked_check(linux_input::confirmed_unlocked);
  auto device_plugin = device::init_with(linux_input::device_facts());

  // 3. The builder.
  shell::Builder builder(std::move(context.config));

  // 4. Plug-ins, in order: the shell's single-instance (1), opener (2),
  //    updater (4), dialog (7) and window-state (8, keeping "main" only, see
  //    window_state_filter) among our own. No window is granted the dialog
  //    plug-in's commands: a page's alert or confirm gets the refusal.
  auto add = [&](shell::Plugin p) {
    if (auto r = builder.plugin(std::move(p)); !r) fatal("valid plugin: " + r.error());
  };
  add(shell::single_instance::plugin(std::string(nupi::config::IDENTIFIER), opened::one_copy));  // 1
  add(shell::opener::plugin(opener_options(authority)));  // 2
  add(std::move(device_plugin));                                // 3
  add(shell::updater::plugin(updater_config()));                // 4
  add(flavour_plugin());                                        // 5
#if NUPI_HAVE_MOBILE
  add(trips_plugin());
#endif
  add(capture_plugin());          // 6
  add(shell::dialog::plugin());   // 7
  add(shell::window_state::plugin({.filter = window_state_filter,
                                    .flags = window_place::SAVE_FLAGS,
                                    .filename = ".window-state.json"}));  // 8
  // The tray's watcher stops here at exit, before the windows go.
  add(tray::plugin());

  // 5. Managed state, in order: early::Early, Dictate, Captions;
  //    DroppedImports follows as its owner lands.
  builder.manage_new<early::Early>();
  builder.manage_new<dictate::Dictate>();
  builder.manage_new<captions::Captions>();

  // 6. The dispatcher, the gate of plug-in commands, the set-up hook and the
  //    window-event handler.
  static nupi::DesktopBodies desktop_bodies([](shell::App* app) {
    if (app) window_actions::show(*app);
  });
  static nupi::LinuxDesktop linux_facts([](const nupi::Call& c) -> nupi::Answer {
    if (!c.app) return nupi::Reply{nupi::Bytes{}};
    auto got = notes_clipboard::read(*c.app, c.window);
    if (!got) return std::unexpected(got.error());
    return nupi::Reply{std::move(*got)};
  });
  static notify::Notices notices(std::make_shared<notify::Unsupported>(), offer_facts());
  static browser_meeting::Bodies browser_meeting_bodies;
  // The side windows' modules; one that lands adds its pointer here.
  static captions::Bodies captions_bodies([](shell::App& app) { window_actions::show(app); });
  static card::Bodies card_bodies([](shell::App& app) { window_actions::show(app); });
  static crash_reports::Bodies crash_report_bodies;
  static files::Bodies file_bodies(chosen_files());
  static side::Bodies side_bodies({.notify = &notices,
                                   .browser_meeting = &browser_meeting_bodies,
                                   .captions = &captions_bodies,
                                   .card = &card_bodies,
                                   .crash_reports = &crash_report_bodies,
                                   .pick = &file_bodies,
                                   .save = &file_bodies});
  linux_talk::install({.is_recording = offer_facts().recording,
                       .emit = [](shell::App* app, const std::string& event, const nlohmann::ordered_json& payload) {
                         if (app) app->emit(event, payload);
                       }});
  auto& decisions = the_decisions();
  static nupi::EndingBodies ending(decisions);
  static nupi::HoldsBodies holds(decisions);
  static nupi::UpdatePlaceBodies update_place;
  static nupi::EarlyBodies early_bodies;
  nupi::svc::Services services{.desktop = &desktop_bodies,
                               .ending = &ending,
                               .holds = &holds,
                               .update_place = &update_place,
                               .early = &early_bodies,
                               .integration = &linux_facts,
                               .side = &side_bodies};
#if NUPI_HAVE_MOBILE
  static nupi::NotesBodies notes(notes_context);
  notes.set_browser(browser_hands);
  services.notes = &notes;
#endif
  static helper::Bodies helper_bodies;
  services.helper = &helper_bodies;
  static tray::Bodies tray_bodies;
  services.tray = &tray_bodies;
  static dictation::Bodies dictation_bodies;
  services.dictation = &dictation_bodies;
  static dictate::Bodies dictate_bodies(
      [](const nupi::Call& c) { return c.app ? c.app->try_state<dictate::Dictate>() : nullptr; },
      [](const nupi::Call& c, const std::string& event, const nupi::Json& payload) {
        if (c.app) c.app->emit(event, payload);
      });
  services.dictate = &dictate_bodies;
  shell::App* app_ptr = nullptr;
  auto dispatcher = std::make_shared<nupi::Dispatcher>(
      services, [&app_ptr](std::function<void()> task) { app_ptr->runtime().spawn(std::move(task)); },
      [&app_ptr](std::function<void()> task) { app_ptr->runtime().spawn_blocking(std::move(task)); });
  dispatcher->block_on(nupi::commands::Owner::Notes);
  dispatcher->block_on(nupi::commands::Owner::Holds);
  // The Linux bodies wait on D-Bus.
  dispatcher->block_on(nupi::commands::Owner::Linux);
  // dictate_mics asks the sound server.
  dispatcher->block_on(nupi::commands::Owner::Dictate);
  // A delivery holds its thread through the paste; the pill's commands wait
  // on the main thread.
  dispatcher->block_on(nupi::commands::Owner::Dictation);
  // The side windows wait on the main thread (a captions build, the card's
  // paint) and on dialogs: the blocking pool, never a task thread.
  dispatcher->block_on(nupi::commands::Owner::Side);
  // The journal's readers and its forgetting wait on the disk: the blocking
  // pool. The upload loop's four commands take one serial lane, so they stay
  // in call order and never hold the main thread behind a long forget.
  using nupi::commands::Id;
  for (auto id : {Id::dictation_history, Id::dictation_audio, Id::dictation_forget})
    dispatcher->run_through(id, [&app_ptr](std::function<void()> task) { app_ptr->runtime().spawn_blocking(std::move(task)); });
  static base::Lane& journal_lane = *new base::Lane("nupi-journal");  // for the process, as above
  for (auto id : {Id::dictation_unsent, Id::dictation_sound, Id::dictation_mark, Id::dictation_settled})
    dispatcher->run_through(id, [](std::function<void()> task) { journal_lane.post(std::move(task)); });

  builder.invoke_handler([dispatcher](shell::App& app, const shell::Invoke& call, shell::Responder reply) {
    nupi::Invocation inv;
    inv.name = call.command;
    inv.payload = nupi::Json(call.args);
    inv.window = call.window;
    inv.app = &app;
    inv.respond = [reply](nupi::Answer a) { reply(to_shell(std::move(a))); };
    if (!dispatcher->dispatch(std::move(inv))) reply.fail(nupi::Dispatcher::not_found(call.command));
  });
  builder.permission([authority](std::string_view window, std::string_view plugin,
                                 std::string_view command) -> std::optional<std::string> {
    auto d = authority->decide(fmt::format("plugin:{}|{}", plugin, command), window);
    if (!d) return d.error();
    return std::nullopt;
  });
  builder.setup([authority](shell::App& app) { return setup(app, *authority); });
  builder.on_window_event([](shell::App& app, shell::WindowEvent& ev) {
    card_bodies.window_event(app, ev);
    window_event(app, ev);
  });

  // 7. Build (plug-ins initialise in order) and run the loop.
  auto app = builder.build();
  if (!app) fatal("building the application failed: " + app.error());
  shell::start_marks::mark("builder-built");
  app_ptr = app->get();
  const int code = (*app)->run();
  // The pill's hover thread ends before the application goes away.
  pill::stop();
  return code;
}

int main() {
#if NUPI_HAVE_CAPTURE
  if (capture::day_scan::child()) return 0;
#endif
  linux_input::window_environment([] {
    return linux_input::WebkitVersion{webkit_get_major_version(), webkit_get_minor_version()};
  });
  return run();
}

}  // namespace desktop
