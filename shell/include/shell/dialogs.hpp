// The native open and save dialogs (GtkFileChooserNative: the desktop portal
// where there is one, else GTK's own dialog in this process).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace shell {

struct FileFilter {
  std::string label;
  std::vector<std::string> extensions;  // without the dot; matched in any case
};

// A chosen path, nothing when the user cancelled, or an error text.
using DialogResult = std::expected<std::optional<std::filesystem::path>, std::string>;
using DialogDone = std::function<void(DialogResult)>;

// Main thread only. `done` runs once, on the main thread, when the dialog
// ends.
void show_open_dialog(const std::optional<FileFilter>& filter, DialogDone done);
void show_save_dialog(const std::string& suggested_name, DialogDone done);

// Hands work to the main thread; false once the main loop has ended.
using PostMain = std::function<bool(std::function<void()>)>;

// From a blocking-pool task (never the main thread): shows the dialog
// through `post` and waits for it without a time limit. A main loop that ends
// first counts as nothing chosen.
DialogResult choose_open_file(const PostMain& post, std::optional<FileFilter> filter);
DialogResult choose_save_file(const PostMain& post, std::string suggested_name);

// "*.[mM][pP]4": GTK 3's filters match patterns case-sensitively.
std::string any_case_pattern(const std::string& extension);

namespace dialog {

// The dialog plug-in ("dialog"): message, confirm and ask as message boxes,
// open and save on the dialogs above. Its page script sends window.alert to
// "plugin:dialog|message" and window.confirm to "plugin:dialog|confirm".
Plugin plugin();

}  // namespace dialog

}  // namespace shell
