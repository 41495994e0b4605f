/*
 * Turns a path from the open dialog or a drop into an answer for the page: JSON describing the
 * file, or an export's bytes. Each route starts at chosen_file, which measures the file;
 * pick_import then branches to read_export or import_media, while a dropped file first spends its
 * grant and goes to import_media. An accepted recording also triggers the sweep of old files in
 * the imports folder. Paths enter ChosenFiles only after every check has passed. DroppedImports
 * and ChosenFiles each guard their own state with a mutex.
 */
#include "pick/pick.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "pick/webm_tracks.hpp"

namespace pick {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The path's last component, as Linux sees it: trailing slashes dropped,
// "." and ".." name no file.
std::string_view last_component(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // "song.webm/" has become "song.webm" by now. "/" keeps its one slash, so the name after it is
  // empty.
  auto slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name == "." || name == ".." || name == "/") return {};
  return name;
}

bool hex24(std::string_view s) {
  return s.size() == 24 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The name without its last extension, as the sweep judges it.
std::string_view stem_of(std::string_view name) {
  auto dot = name.rfind('.');
  // A dot in first place does not start an extension, so ".webm" is its own stem. "a.tar.gz" gives
  // "a.tar".
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::chrono::nanoseconds since_epoch(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

std::string kind_description(int err) {
  switch (err) {
    case ENOENT: return "entity not found";
    case EACCES:
    case EPERM: return "permission denied";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case ELOOP: return "filesystem loop or indirection limit (e.g. symlink loop)";
    case ENAMETOOLONG: return "invalid filename";
    case EROFS: return "read-only filesystem or storage medium";
    case ENOSPC: return "no storage space";
    case ENOMEM: return "out of memory";
    case EINTR: return "operation interrupted";
    case EINVAL: return "invalid input parameter";
    case EIO: return "input/output error";
    default: return "other error";
  }
}

std::string export_read_error(int err) {
  return fmt::format("the chosen export could not be read ({})", kind_description(err));
}

std::string ext_of(const fs::path& path) {
  std::string_view name = last_component(path.native());
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  // "a." passes the test above and gives an empty string, the same answer as no extension.
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

std::vector<std::string> import_filter(const std::vector<std::string>& extensions,
                                       const std::vector<std::string>& videos,
                                       const std::vector<std::string>& exports) {
  std::vector<std::string> out = extensions;
  // Each video is compared with the recordings and not with the growing result, so a video
  // repeated within its own list stays repeated.
  for (const auto& v : videos)
    if (!contains(extensions, v)) out.push_back(v);
  out.insert(out.end(), exports.begin(), exports.end());
  return out;
}

std::expected<Chosen, std::string> chosen_file(const fs::path& path) {
  struct stat st {};
  // stat follows links, so the type and size are the target's while the name below stays the
  // link's own.
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(fmt::format("the chosen file could not be read ({})", kind_description(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("badtype"));
  return Chosen{path, base::lossy_utf8(last_component(path.native())), static_cast<std::uint64_t>(st.st_size)};
}

nupi::Json picked_file(const Chosen& c) {
  nupi::Json j = nupi::Json::object();
  // JSON text must be UTF-8, so bytes that do not decode are replaced here and in the name.
  j["path"] = base::lossy_utf8(c.path.native());
  j["name"] = c.name;
  j["bytes"] = c.bytes;
  return j;
}

std::expected<nupi::Bytes, std::string> read_export(const Chosen& c) {
  // The size measured earlier settles this without opening the file. It may be stale by now, so
  // the loop below counts again.
  if (c.bytes > kExportLimit) return std::unexpected(std::string("toobig"));
  base::UniqueFd f(::open(c.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return std::unexpected(export_read_error(errno));
  struct stat st {};
  // The open descriptor is checked, not the path, so the type belongs to the very file that will
  // be read even if the path was replaced after chosen_file.
  if (::fstat(f.get(), &st) != 0) return std::unexpected(export_read_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("the chosen export is not a file"));

  // dump() escapes a line feed inside the name, so the first raw line feed in the answer is the
  // one that ends the name.
  std::string head = nupi::Json(c.name).dump();
  head.push_back('\n');
  nupi::Bytes out;
  // Room for what the file says it holds (capped) and the one byte more that
  // shows it grew past the limit, so the last read never doubles the buffer.
  out.reserve(head.size() + std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kExportLimit) + 1);
  out.insert(out.end(), head.begin(), head.end());
  std::uint64_t content = 0;
  constexpr std::size_t kChunk = 1 << 20;
  while (content <= kExportLimit) {
    // At most 1 MiB, and never more than one byte past the limit. With content exactly at the
    // limit, want is 1: reading 0 bytes proves the file fits, reading 1 proves it is too big.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, kExportLimit + 1 - content));
    std::size_t at = out.size();
    // The buffer grows before the read so the bytes land in place; each path below cuts it back to
    // what was really read.
    out.resize(at + want);
    ssize_t n = ::read(f.get(), out.data() + at, want);
    if (n < 0) {
      // errno is saved first because later calls may change it.
      int err = errno;
      out.resize(at);
      // An interrupted read delivered nothing, so the same position is tried again.
      if (err == EINTR) continue;
      return std::unexpected(export_read_error(err));
    }
    out.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
    content += static_cast<std::uint64_t>(n);
  }
  if (content > kExportLimit) return std::unexpected(std::string("toobig"));
  return out;
}

std::expected<fs::path, std::string> imports_dir(const fs::path& local_data) {
  if (local_data.empty())
    return std::unexpected(std::string("no data folder for нупи: no app-local data folder"));
  fs::path dir = local_data / "imports";
  std::error_code ec;
  // A folder that already exists is not an error here.
  fs::create_directories(dir, ec);  // 0777 before the umask
  if (ec) return std::unexpected(fmt::format("{}: {}", dir.string(), base::errno_text(ec.value())));
  return dir;
}

void sweep_old_imports(const fs::path& folder) {
  // The handle is closed on each way out, including the early ones.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return;
  timespec now_ts {};
  ::clock_gettime(CLOCK_REALTIME, &now_ts);
  const auto now = since_epoch(now_ts);
  const auto limit = std::chrono::nanoseconds(std::chrono::hours(48));
  // This descriptor belongs to the DIR and must not be closed separately.
  int dfd = ::dirfd(dir.get());
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string_view stem = stem_of(name);
    if (!hex24(stem)) continue;  // hex digits are ASCII, so this is valid UTF-8 too
    struct stat st {};
    // A link is judged as itself, so the regular-file test below leaves it alone whatever it
    // points to.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    auto mtime = since_epoch(st.st_mtim);
    // A modification time in the future has no age, so the file stays.
    if (mtime > now) continue;
    // A file exactly 48 hours old is still kept.
    if (now - mtime <= limit) continue;
    if (!S_ISREG(st.st_mode)) continue;
    ::unlinkat(dfd, e->d_name, 0);
  }
}

std::expected<void, std::string> discard_import(const fs::path& local_data, std::string_view path) {
  auto dir = imports_dir(local_data);
  if (!dir) return std::unexpected(dir.error());
  // Both sides are resolved before they are compared, so "..", links and a linked data folder
  // cannot make the same place look different. realpath allocates its result, hence free as the
  // deleter.
  std::unique_ptr<char, void (*)(void*)> folder(::realpath(dir->c_str(), nullptr), std::free);
  std::string given(path);
  std::unique_ptr<char, void (*)(void*)> file(::realpath(given.c_str(), nullptr), std::free);
  // A path that does not resolve has nothing to delete, which counts as success.
  if (!folder || !file) return {};
  fs::path canon = file.get();
  // The parent must equal the folder itself; a prefix test would also accept files in its
  // subfolders.
  if (canon.parent_path() != fs::path(folder.get())) return {};
  struct stat st {};
  if (::lstat(canon.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // ENOENT means the file vanished after the check, so the aim is already met.
  if (::unlink(canon.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(fmt::format("{}: {}", given, base::errno_text(errno)));
  return {};
}

std::expected<nupi::Json, std::string> import_media(const Chosen& c, const fs::path& local_data,
                                                    const std::vector<std::string>& extensions,
                                                    const std::vector<std::string>& videos) {
  std::string ext = ext_of(c.path);
  bool video;
  // The videos are asked first, so an extension in both lists counts as a video until a WebM
  // file's tracks say otherwise.
  if (contains(videos, ext))
    video = true;
  else if (contains(extensions, ext))
    video = false;
  else
    return std::unexpected(std::string("badtype"));

  // An empty file has no tracks to read and keeps the verdict of the lists.
  if (ext == "webm" && c.bytes != 0) {
    base::UniqueFd f(::open(c.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f)
      return std::unexpected(fmt::format("the chosen file could not be opened ({})", kind_description(errno)));
    auto tracks = webm_tracks(f.get());
    if (!tracks) return std::unexpected(tracks.error());
    video = !tracks->audio_only;
  }

  // Runs only once the recording is accepted. A missing or failing imports folder skips the sweep
  // and does not fail the import.
  if (auto dir = imports_dir(local_data)) sweep_old_imports(*dir);

  nupi::Json j = picked_file(c);
  j["video"] = video;
  j["temporary"] = false;
  return j;
}

void DroppedImports::grant(std::string id, fs::path path) {
  std::lock_guard lock(mu_);
  // Granting an id again replaces its earlier path.
  grants_.insert_or_assign(std::move(id), std::move(path));
}

void DroppedImports::poison() {
  std::lock_guard lock(mu_);
  poisoned_ = true;
}

std::expected<fs::path, std::string> DroppedImports::take(const std::string& id) {
  std::lock_guard lock(mu_);
  if (poisoned_) return std::unexpected(std::string("drop grants unavailable"));
  auto it = grants_.find(id);
  if (it == grants_.end()) return std::unexpected(std::string("the dropped file is no longer available"));
  // Lookup and removal happen under one lock, so two takes of the same id cannot both succeed.
  fs::path p = std::move(it->second);
  grants_.erase(it);
  return p;
}

namespace {
std::optional<std::string> real_path(const fs::path& path) {
  // With an error code, canonical reports an unresolvable path here instead of throwing.
  std::error_code ec;
  auto real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return real.string();
}
}  // namespace

void ChosenFiles::add(const fs::path& path) {
  // The file system is consulted before the lock is taken, so a slow disk does not hold up other
  // callers.
  auto real = real_path(path);
  if (!real) return;
  std::lock_guard lock(mu_);
  real_.insert(std::move(*real));
}

bool ChosenFiles::has(const fs::path& path) const {
  // A relative path would resolve against the working directory, so it is refused before that can
  // happen.
  if (path.empty() || !path.is_absolute()) return false;
  auto real = real_path(path);
  if (!real) return false;
  std::lock_guard lock(mu_);
  return real_.contains(*real);
}

nupi::Answer pick_file(const std::optional<fs::path>& chosen, ChosenFiles* keep) {
  if (!chosen) return nupi::Reply{nupi::Json(nullptr)};
  auto c = chosen_file(*chosen);
  if (!c) return std::unexpected(c.error());
  if (keep) keep->add(c->path);
  return nupi::Reply(picked_file(*c));
}

nupi::Answer pick_import(const std::optional<fs::path>& chosen, const fs::path& local_data,
                         const std::vector<std::string>& extensions, const std::vector<std::string>& videos,
                         const std::vector<std::string>& exports, ChosenFiles* keep) {
  if (!chosen) return nupi::Reply{nupi::Json(nullptr)};
  auto c = chosen_file(*chosen);
  if (!c) return std::unexpected(c.error());
  // An export is handed over as bytes, so its path is never chosen.
  if (contains(exports, ext_of(c->path))) {
    auto bytes = read_export(*c);
    if (!bytes) return std::unexpected(bytes.error());
    return nupi::Reply{std::move(*bytes)};
  }
  auto picked = import_media(*c, local_data, extensions, videos);
  if (!picked) return std::unexpected(picked.error());
  // Reached only after import_media accepts, so a refused file never becomes chosen.
  if (keep) keep->add(c->path);
  return nupi::Reply(std::move(*picked));
}

nupi::Answer prepare_dropped_import(DroppedImports& grants, const std::string& id, const fs::path& local_data,
                                    const std::vector<std::string>& extensions,
                                    const std::vector<std::string>& videos, ChosenFiles* keep) {
  // The grant is gone from here on, even if a later check refuses the file; another try needs a
  // new grant.
  auto path = grants.take(id);
  if (!path) return std::unexpected(path.error());
  auto c = chosen_file(*path);
  if (!c) return std::unexpected(c.error());
  auto picked = import_media(*c, local_data, extensions, videos);
  if (!picked) return std::unexpected(picked.error());
  if (keep) keep->add(c->path);
  return nupi::Reply(std::move(*picked));
}

nupi::Answer discard_import_answer(const fs::path& local_data, std::string_view path) {
  auto r = discard_import(local_data, path);
  if (!r) return std::unexpected(r.error());
  return nupi::Reply{nupi::Json(nullptr)};
}

}  // namespace pick
