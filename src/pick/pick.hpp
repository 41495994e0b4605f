// Choosing files to attach or import: the checks on a chosen or dropped file,
// reading an export whole, the WebM track check, and the imports folder.
// The open dialog itself is the shell's; these take its answer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "commands.hpp"

namespace pick {

namespace fs = std::filesystem;

// A chosen or dropped file after its first check.
struct Chosen {
  fs::path path;
  std::string name;     // last component as UTF-8 (invalid bytes as U+FFFD)
  std::uint64_t bytes = 0;
};

inline constexpr std::uint64_t kExportLimit = 134'217'728;  // 128 MiB

// The short description of an I/O failure's kind ("entity not found", ...).
std::string kind_description(int err);
std::string export_read_error(int err);

// The last component's extension, ASCII lower-cased; empty when it has none
// (".webm" alone has none).
std::string ext_of(const fs::path& path);

// The open dialog's single filter: the recordings, the videos not already
// listed, then the exports.
std::vector<std::string> import_filter(const std::vector<std::string>& extensions,
                                       const std::vector<std::string>& videos,
                                       const std::vector<std::string>& exports);

std::expected<Chosen, std::string> chosen_file(const fs::path& path);

// {"path","name","bytes"} of a file attached by path.
nupi::Json picked_file(const Chosen& c);

// The name as one JSON string, a line feed, then the content unchanged.
std::expected<nupi::Bytes, std::string> read_export(const Chosen& c);

// Classifies a recording by its extension (and a WebM file by its tracks),
// sweeps the imports folder, and answers {"path","name","bytes","video",
// "temporary"}. Never reads the recording beyond a WebM header.
std::expected<nupi::Json, std::string> import_media(const Chosen& c, const fs::path& local_data,
                                                    const std::vector<std::string>& extensions,
                                                    const std::vector<std::string>& videos);

// "<local data>/imports", made with its parents when missing.
std::expected<fs::path, std::string> imports_dir(const fs::path& local_data);

// Deletes regular files named by 24 hexadecimal digits (and an extension)
// that are older than 48 hours. Never fails; a failure skips the entry.
void sweep_old_imports(const fs::path& folder);

// Deletes `path` when it is a regular file lying directly in the imports
// folder; anything else, including a path that no longer exists, is left.
std::expected<void, std::string> discard_import(const fs::path& local_data, std::string_view path);

// Files dropped on the window, by grant id. Each grant is taken once.
class DroppedImports {
 public:
  void grant(std::string id, fs::path path);
  // The grant's path, spent whether or not the file is then accepted.
  std::expected<fs::path, std::string> take(const std::string& id);
  // For a holder that failed while holding the lock: later takes refuse.
  void poison();

 private:
  std::mutex mu_;
  bool poisoned_ = false;
  std::unordered_map<std::string, fs::path> grants_;
};

// The files handed to the pages by path during this run: the only files
// outside the app's own folders a page may later have uploaded. Kept by real
// path, so a link or a ".." names whatever it resolves to, and a link
// retargeted after the choice no longer passes.
class ChosenFiles {
 public:
  // Keeps the real path; a path that no longer resolves is not kept.
  void add(const fs::path& path);
  bool has(const fs::path& path) const;

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> real_;
};

// The command bodies, given the dialog's outcome where there is one
// (nullopt: the dialog ended without a file). A file answered by path is
// added to `chosen` when given.
nupi::Answer pick_file(const std::optional<fs::path>& chosen, ChosenFiles* keep = nullptr);
nupi::Answer pick_import(const std::optional<fs::path>& chosen, const fs::path& local_data,
                         const std::vector<std::string>& extensions, const std::vector<std::string>& videos,
                         const std::vector<std::string>& exports, ChosenFiles* keep = nullptr);
nupi::Answer prepare_dropped_import(DroppedImports& grants, const std::string& id, const fs::path& local_data,
                                    const std::vector<std::string>& extensions,
                                    const std::vector<std::string>& videos, ChosenFiles* keep = nullptr);
nupi::Answer discard_import_answer(const fs::path& local_data, std::string_view path);

}  // namespace pick
