#include "side/files.hpp"

#include <shell/app.hpp>
#include <shell/dialogs.hpp>

#include "save/save.hpp"

namespace files {
namespace {

namespace fs = std::filesystem;

const char* const NO_APP = "the file dialogs need the application";

shell::PostMain poster(shell::App& app) {
  return [&app](std::function<void()> f) { return app.try_post_main(std::move(f)); };
}
fs::path local_data(const nupi::Call& c) { return c.app ? c.app->folders().local_data : fs::path(); }

}  // namespace

nupi::Answer Bodies::pick_file(const nupi::Call& c) {
  if (!c.app) return std::unexpected(std::string(NO_APP));
  auto r = shell::choose_open_file(poster(*c.app), std::nullopt);
  if (!r) return std::unexpected(r.error());
  return pick::pick_file(*r);
}

nupi::Answer Bodies::pick_import(const nupi::Call& c, const nupi::args::pick_import& a) {
  if (!c.app) return std::unexpected(std::string(NO_APP));
  auto r = shell::choose_open_file(
      poster(*c.app), shell::FileFilter{"Meeting files", pick::import_filter(a.extensions, a.videos, a.exports)});
  if (!r) return std::unexpected(r.error());
  return pick::pick_import(*r, local_data(c), a.extensions, a.videos, a.exports);
}

nupi::Answer Bodies::prepare_dropped_import(const nupi::Call& c, const nupi::args::prepare_dropped_import& a) {
  return pick::prepare_dropped_import(dropped_, a.id, local_data(c), a.extensions, a.videos);
}

nupi::Answer Bodies::discard_import(const nupi::Call& c, const nupi::args::discard_import& a) {
  return pick::discard_import_answer(local_data(c), a.path);
}

nupi::Answer Bodies::save_text(const nupi::Call& c, const nupi::args::save_text& a) {
  if (!c.app) return std::unexpected(std::string(NO_APP));
  auto chosen = shell::choose_save_file(poster(*c.app), save::bare_name(a.name));
  if (!chosen) return std::unexpected(chosen.error());
  if (!*chosen) return nupi::Reply{nupi::Json(false)};
  if (auto w = save::write(**chosen, a.text); !w) return std::unexpected(w.error());
  return nupi::Reply{nupi::Json(true)};
}

}  // namespace files
