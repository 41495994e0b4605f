/*
 * Connects the file commands to the native dialogs, the import helpers and the save routine. The
 * commands that open a dialog first refuse to run without an application, then pass the chosen
 * path on; imports work in the app's local data folder. The picking and dropping commands also
 * hand over the shared set of chosen files, which this class refers to but does not own. Errors
 * are returned as text.
 */
#include "side/files.hpp"

#include <shell/app.hpp>
#include <shell/dialogs.hpp>

#include "dictation/bodies.hpp"
#include "dictation/list.hpp"
#include "save/save.hpp"

namespace files {
namespace {

namespace fs = std::filesystem;

const char* const NO_APP = "the file dialogs need the application";

// The returned function keeps a reference to the app, so the app must outlive each dialog that
// uses it.
shell::PostMain poster(shell::App& app) {
  return [&app](std::function<void()> f) { return app.try_post_main(std::move(f)); };
}
fs::path local_data(const nupi::Call& c) { return c.app ? c.app->folders().local_data : fs::path(); }

save::AskWhere save_dialog(shell::App& app) {
  return [&app](const std::string& name) { return shell::choose_save_file(poster(app), name); };
}

// Turns a save's result into an answer: true or false becomes a JSON boolean, an error stays an
// error.
nupi::Answer saved(std::expected<bool, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return nupi::Reply{nupi::Json(*r)};
}

}  // namespace

nupi::Answer Bodies::pick_file(const nupi::Call& c) {
  if (!c.app) return std::unexpected(std::string(NO_APP));
  // No filter here, so the dialog offers files of every kind.
  auto r = shell::choose_open_file(poster(*c.app), std::nullopt);
  if (!r) return std::unexpected(r.error());
  return pick::pick_file(*r, &chosen_);
}

nupi::Answer Bodies::pick_import(const nupi::Call& c, const nupi::args::pick_import& a) {
  if (!c.app) return std::unexpected(std::string(NO_APP));
  auto r = shell::choose_open_file(
      poster(*c.app), shell::FileFilter{"Meeting files", pick::import_filter(a.extensions, a.videos, a.exports)});
  if (!r) return std::unexpected(r.error());
  return pick::pick_import(*r, local_data(c), a.extensions, a.videos, a.exports, &chosen_);
}

nupi::Answer Bodies::prepare_dropped_import(const nupi::Call& c, const nupi::args::prepare_dropped_import& a) {
  // No dialog is involved, so a missing application isn't refused here; the helper then receives
  // an empty folder path.
  return pick::prepare_dropped_import(dropped_, a.id, local_data(c), a.extensions, a.videos, &chosen_);
}

nupi::Answer Bodies::discard_import(const nupi::Call& c, const nupi::args::discard_import& a) {
  return pick::discard_import_answer(local_data(c), a.path);
}

nupi::Answer Bodies::save_text(const nupi::Call& c, const nupi::args::save_text& a) {
  if (!c.app) return std::unexpected(std::string(NO_APP));
  // save_as takes a function that yields the content, so the text is wrapped in one that cannot
  // fail.
  return saved(save::save_as([&]() -> std::expected<std::string, std::string> { return a.text; }, a.name,
                             save_dialog(*c.app)));
}

// The kept audio is read first (this runs on the blocking pool already), so a
// dictation without audio answers at once and opens no dialog.
nupi::Answer Bodies::dictation_save_audio(const nupi::Call& c, const nupi::args::dictation_save_audio& a) {
  auto folder = dictation::history_dir(c.app);
  // No application means no folder: c.app is set past this point.
  if (!folder) return std::unexpected(std::move(folder.error()));
  return saved(save::save_as([&] { return dictation::list::audio(*folder, a.id); }, a.name, save_dialog(*c.app)));
}

}  // namespace files
