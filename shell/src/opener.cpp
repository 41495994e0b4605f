/*
 * Answers page commands by opening a URL, a path or a path's folder with a program on the system.
 * The command handler checks the arguments, asks the permission callback in the shared options,
 * and only then gives launch a start function, which runs on the blocking pool and sends the
 * reply. A permission callback that is not set means refusal. With open_links set, an init script
 * also turns some link clicks into open_url commands, which then go through the same checks.
 */
#include "shell/opener.hpp"

#include <fmt/format.h>

#include "tirvo/tirvo.hpp"

namespace shell::opener {

namespace {

// A missing key and a value of another type both give nullopt; an empty string is returned as it
// is.
std::optional<std::string> text_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Present and a text, absent or null; anything else is an argument error.
std::expected<std::optional<std::string>, std::string> optional_text_arg(const Json& args, const char* key,
                                                                          std::string_view command) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(fmt::format("invalid args `{}` for command `{}`", key, command));
  return std::optional<std::string>(it->get<std::string>());
}

// Launches on the blocking pool: the spawn waits until the program runs.
void launch(App& app, Responder reply, std::function<tirvo::Result()> start, std::string what) {
  app.runtime().spawn_blocking([reply, start = std::move(start), what = std::move(what)] {
    auto r = start();
    if (r) return reply.ok(nullptr);
    reply.fail(fmt::format("could not open {}: {}", what, r.error().message()));
  });
}

// The program the page names is given the target as its one argument; a
// target that reads as an option is refused instead.
std::expected<void, std::string> check_with(const std::optional<std::string>& with, std::string_view target) {
  // The dash matters only when a program is named: "-x" passes with no program and is refused with
  // one.
  if (with && target.starts_with("-")) return std::unexpected(std::string("refusing a target that starts with '-'"));
  return {};
}

}  // namespace

std::optional<std::string> url_problem(std::string_view url) {
  if (url.empty()) return std::string("refusing an empty URL");
  // Bytes are read as unsigned so that UTF-8 bytes from 0x80 up are not negative and caught by the
  // 0x20 test. A space, 0x20 itself, passes.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return std::string("refusing a URL with control characters");
  return std::nullopt;
}

// The script does nothing without the page's IPC object or when it has already run in the window.
// Listening on document lets handlers on inner elements go first and keep a click with
// preventDefault. It takes over only clicks meant for a new window, by target, Ctrl or Shift, that
// lead to another origin with a listed scheme.
std::string link_script() {
  return R"JS((() => {
  if (!window.__NUPI_IPC__ || window.__NUPI_LINKS__) return;
  Object.defineProperty(window, '__NUPI_LINKS__', { value: true });
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const path = typeof e.composedPath === 'function' ? e.composedPath() : [e.target];
    const a = path.find((el) => el instanceof Element && el.nodeName.toUpperCase() === 'A');
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(a.href); } catch (_) { return; }
    if (url.origin === window.location.origin || !schemes.includes(url.protocol)) return;
    e.preventDefault();
    window.__NUPI_IPC__.invoke('plugin:opener|open_url', { url: url.href }).catch((err) => {
      console.error('[nupi] could not open the link:', err);
    });
  });
})();)JS";
}

Plugin plugin(Options options) {
  // The handler outlives this call, so it keeps the options alive through a shared pointer.
  auto opts = std::make_shared<Options>(std::move(options));
  Plugin p;
  p.name = "opener";
  if (opts->open_links) p.init_scripts.push_back(link_script());
  p.on_command = [opts](App& app, const Invoke& call, Responder reply) {
    const auto& a = call.args;
    const std::string& cmd = call.command;
    if (cmd == "open_url" || cmd == "open_path") {
      const char* key = cmd == "open_url" ? "url" : "path";
      auto target = text_arg(a, key);
      if (!target) return reply.fail(fmt::format("invalid args `{}` for command `{}`", key, cmd));
      auto with = optional_text_arg(a, "with", cmd);
      // This catches a value of the wrong type; whether a program was named at all is the inner
      // optional, tested further down as *with.
      if (!with) return reply.fail(with.error());
      if (auto bad = check_with(*with, *target); !bad) return reply.fail(bad.error());
      if (cmd == "open_url") {
        if (auto bad = url_problem(*target)) return reply.fail(*bad);
        std::optional<std::string> no =
            opts->url_allowed ? opts->url_allowed(app, call.window, *target) : std::optional<std::string>("not allowed");
        if (no) return reply.fail(fmt::format("Not allowed to open url {}: {}", *target, *no));
      } else {
        if (!opts->path_allowed) return reply.fail(fmt::format("Not allowed to open path {}", *target));
        // The callback gives back a path of its own, which replaces the page's text, so the path
        // opened is the one that was approved.
        auto canonical = opts->path_allowed(app, call.window, *target);
        if (!canonical) return reply.fail(fmt::format("Not allowed to open path {}: {}", *target, canonical.error()));
        *target = canonical->string();
      }
      auto t = *target;
      if (*with)
        return launch(app, reply, [t, w = **with] { return tirvo::spawn_detached(tirvo::unix::with_command(t, w)); },
                      t);
      return launch(app, reply, [t] { return tirvo::that_detached(t); }, t);
    }
    if (cmd == "reveal_item_in_dir") {
      auto path = text_arg(a, "path");
      if (!path) return reply.fail("invalid args `path` for command `reveal_item_in_dir`");
      if (!opts->path_allowed) return reply.fail(fmt::format("Not allowed to reveal {}", *path));
      auto canonical = opts->path_allowed(app, call.window, *path);
      if (!canonical) return reply.fail(fmt::format("Not allowed to reveal {}: {}", *path, canonical.error()));
      // The item itself is not selected: /home/u/a.txt and /home/u/docs both open /home/u.
      auto folder = canonical->parent_path().string();
      return launch(app, reply, [folder] { return tirvo::that_detached(folder); }, folder);
    }
    reply.fail(fmt::format("Command plugin:opener|{} not found", cmd));
  };
  return p;
}

}  // namespace shell::opener
