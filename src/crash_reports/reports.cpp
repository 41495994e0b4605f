/*
 * Gathers operating-system crash reports, turns the accepted ones into short rows and remembers
 * which rows were acknowledged. A request finds the ledger, reads the acknowledged ids, lists the
 * files of each folder, then decodes, parses and identifies them one at a time until ten new rows
 * exist. Offering a row does not mark it as sent; only an acknowledgement adds its id to the
 * ledger, so an unacknowledged report is offered again by a later request. The ledger file is the
 * only state kept between calls, and both commands read it before their own work, which may repair
 * it.
 */
#include "crash_reports/reports.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/files.hpp"
#include "base/records.hpp"
#include "base/set_aside.hpp"
#include "base/text.hpp"
#include "crash_reports/parsers.hpp"

namespace crash_reports {

namespace {

// The kind of a failure, as the page's texts name it.
std::string_view kind_name(int err) {
  switch (err) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ELOOP: return "FilesystemLoop";
    case ENAMETOOLONG: return "InvalidFilename";
    case ENOMEM: return "OutOfMemory";
    case EINTR: return "Interrupted";
    case EBUSY: return "ResourceBusy";
    case ESTALE: return "StaleNetworkFileHandle";
    default: return "Uncategorized";
  }
}

std::string listing_error(int err) { return fmt::format("Cannot read OS crash report directory: {}", kind_name(err)); }

// SHA-256 gives 32 bytes, each written as two digits with the high half first, so 0xA7 becomes
// "a7" and an id has 64 digits, the length is_hex_id asks for.
std::string hex_sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 15];
  }
  return out;
}

// The extension as the name's last dotted part; a leading dot starts none.
std::optional<std::string> extension_of(const fs::path& file) {
  // "desktop-1.ips" gives "ips", ".ips" gives nothing and "a." gives an empty extension. Case is
  // kept, so a comparison with "ips" does not match "IPS".
  const std::string name = file.filename().string();
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Needs a code point up to 0x10FFFF that is no surrogate, which from_utf16le makes sure of. U+20AC
// takes the three-byte branch and becomes E2 82 AC.
void put_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-16LE after its byte-order mark; a final odd byte is ignored, an
// unpaired surrogate fails.
std::optional<std::string> from_utf16le(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() / 2);
  auto unit = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
  };
  // Clearing the lowest bit rounds down to an even length, so unit(i) can read byte i + 1 without
  // passing the end.
  const std::size_t end = bytes.size() & ~std::size_t{1};
  for (std::size_t i = 0; i < end; i += 2) {
    std::uint32_t c = unit(i);
    if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 2 >= end) return std::nullopt;
      const std::uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra step of i then skips the low half, which would be refused as unpaired if met alone.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    put_utf8(out, c);
  }
  return out;
}

std::optional<std::string> decoded(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xFE")) return from_utf16le(bytes.substr(2));
  // Without the mark the bytes must already be UTF-8: input that the lossy conversion would change
  // is refused, not repaired, so the parsers see the text as stored.
  if (base::lossy_utf8(bytes) != bytes) return std::nullopt;
  return std::string(bytes);
}

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

// The report's own identifier, when it names one.
std::optional<std::string> identifier_of(std::string_view text, bool mac_class) {
  auto rest_of_line = [&](std::string_view prefix) -> std::optional<std::string> {
    for (std::string_view t = text; !t.empty();) {
      const auto nl = t.find('\n');
      auto line = t.substr(0, nl);
      if (line.starts_with(prefix)) return std::string(base::trim_unicode(line.substr(prefix.size())));
      if (nl == std::string_view::npos) break;
      t.remove_prefix(nl + 1);
    }
    return std::nullopt;
  };
  // The plain-text form is told by its first word; what remains is the JSON form for the macOS
  // extensions and Report.wer otherwise.
  if (text.starts_with("Process:")) return rest_of_line("Incident Identifier:");
  if (mac_class) {
    std::string_view t = text;
    while (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
    auto line = first_line(t);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto header = base::records::parse(line);
    if (!header || !header->is_object()) return std::nullopt;
    auto it = header->find("incident_id");
    if (it == header->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  return rest_of_line("ReportIdentifier=");
}

bool is_hex_id(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::uint64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

nupi::Json Scan::to_json() const {
  nupi::Json rows = nupi::Json::array();
  for (const auto& r : reports) rows.push_back({{"id", r.id}, {"detail", r.detail}, {"build", r.build}});
  return {{"reports", std::move(rows)}, {"warnings", warnings}};
}

const std::vector<fs::path>& report_folders() {
  static const std::vector<fs::path> none;
  return none;
}

std::expected<fs::path, std::string> ledger(const fs::path& local_data) {
  // An empty folder joined with the name would be a relative path, placing the ledger in the
  // working directory.
  if (local_data.empty()) return std::unexpected(std::string("no app-local data folder"));
  std::error_code ec;
  fs::create_directories(local_data, ec);
  if (ec) return std::unexpected(ec.message());
  return local_data / LEDGER_NAME;
}

std::expected<Read, std::string> sent(const fs::path& ledger) {
  auto bytes = base::read_file(ledger);
  if (!bytes) {
    // No ledger yet is the normal first run: an empty set and no warning. Any other read failure
    // is returned with the file left alone, since it is no proof of damage.
    if (bytes.error() == ENOENT) return Read{};
    return std::unexpected(base::errno_text(bytes.error()));
  }
  if (base::lossy_utf8(*bytes) == *bytes) {
    if (auto list = base::records::parse(*bytes); list && list->is_array()) {
      Read out;
      // One element that is not a string makes the whole list count as damaged; the ids gathered
      // so far are dropped with `out`.
      bool strings = true;
      for (const auto& v : *list) {
        if (!v.is_string()) {
          strings = false;
          break;
        }
        out.sent.insert(v.get<std::string>());
      }
      if (strings) return out;
    }
  }
  // Only then written over: the damaged bytes stay beside it.
  if (auto kept = base::set_aside(ledger, now_ms()); !kept) return std::unexpected(kept.error());
  // The fresh "[]" is a valid list, so the next read succeeds without a warning.
  if (auto saved = save_sent(ledger, {}); !saved) return std::unexpected(saved.error());
  return Read{{}, std::string(REPAIRED)};
}

std::expected<void, std::string> save_sent(const fs::path& ledger, const Sent& ids) {
  auto temp = ledger;
  temp.replace_extension("tmp");
  const std::string text = nupi::Json(ids).dump();
  if (auto r = base::replace_file(ledger, text, temp, 0600); !r) return std::unexpected(base::errno_text(r.error().err));
  return {};
}

std::expected<std::vector<fs::path>, std::string> candidates(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    if (errno == ENOENT) return std::vector<fs::path>{};
    return std::unexpected(listing_error(errno));
  }
  std::vector<fs::path> out;
  std::optional<std::string> failed;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const fs::path path = folder / e->d_name;
    // The extension decides before the entry type does, so a folder named "x.ips" is never
    // searched; read_with_notes drops whatever is no regular file.
    if (const auto ext = extension_of(path); ext && (*ext == "ips" || *ext == "crash")) {
      const std::string shown = base::lossy_utf8(name);
      if (shown.starts_with("desktop-") || shown.starts_with("desktop_")) out.push_back(path);
      continue;
    }
    bool folder_entry = e->d_type == DT_DIR;
    // Some file systems leave the type unknown and need a stat; lstat keeps a link to a folder
    // from counting as one.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      folder_entry = S_ISDIR(st.st_mode);
    }
    if (!folder_entry) continue;
    if (name == "Retired") {
      auto inner = candidates(path);
      if (!inner) {
        // Leaves the loop instead of returning so that closedir still runs; the failure then
        // discards what this folder had already given.
        failed = inner.error();
        break;
      }
      out.insert(out.end(), inner->begin(), inner->end());
    } else {
      // Listed without a look inside: a folder lacking this file is dropped when read_with_notes
      // cannot stat it.
      out.push_back(path / "Report.wer");
    }
  }
  ::closedir(dir);
  if (failed) return std::unexpected(*failed);
  return out;
}

std::optional<Row> read_with_notes(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The path may change between lstat and open, so the opened file is checked again. O_NOFOLLOW
  // refuses a link put there, and O_NONBLOCK keeps the open from waiting on a pipe.
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(st.st_size) > REPORT_LIMIT) return std::nullopt;
  // One byte more than the limit tells a file that grew since.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char buf[1 << 16];
  while (bytes.size() <= REPORT_LIMIT) {
    // Reading may reach 4194305 bytes but no further, enough to show that the 4194304-byte limit
    // was passed.
    const std::size_t want = std::min(sizeof buf, static_cast<std::size_t>(REPORT_LIMIT + 1 - bytes.size()));
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (bytes.size() > REPORT_LIMIT) return std::nullopt;

  const auto text = decoded(bytes);
  if (!text) return std::nullopt;
  const auto ext = extension_of(file);
  if (!ext || base::lossy_utf8(*ext) != *ext) return std::nullopt;
  const bool mac_class = *ext == "ips" || *ext == "crash";
  const auto summary = mac_class ? mac(*text) : wer(*text);
  if (!summary) return std::nullopt;

  const auto identifier = identifier_of(*text, mac_class);
  // Hashing the report's identifier gives copies in different folders or encodings the same id;
  // the "mac:" or "wer:" prefix keeps the two families apart. Without an identifier the raw,
  // undecoded bytes are hashed, so a copy must be identical to share the id.
  const std::string id = identifier && !identifier->empty()
                             ? hex_sha256(std::string(mac_class ? "mac" : "wer") + ":" + *identifier)
                             : hex_sha256(bytes);
  return Row{id, summary->detail, summary->build};
}

Scan scan_with_notes(const std::vector<fs::path>& folders, Sent sent, std::vector<std::string> warnings) {
  std::vector<fs::path> files;
  for (const auto& folder : folders) {
    auto found = candidates(folder);
    if (!found) {
      warnings.push_back(found.error());
      continue;
    }
    files.insert(files.end(), found->begin(), found->end());
  }
  Scan out;
  out.warnings = std::move(warnings);
  for (const auto& file : files) {
    // Checked before reading, so no file is opened once ten rows exist. Files that give no row or
    // a known id do not count towards the ten.
    if (out.reports.size() == ROW_LIMIT) break;
    auto row = read_with_notes(file);
    if (!row) continue;
    // Acknowledged before, or met earlier in this scan.
    if (!sent.insert(row->id).second) continue;
    out.reports.push_back(std::move(*row));
  }
  return out;
}

nupi::Answer crash_reports(std::string_view window, const fs::path& local_data) {
  if (window != "main") return std::unexpected(std::string("Only the main window reads crash summaries"));
  auto path = ledger(local_data);
  if (!path) return std::unexpected(path.error());
  auto read = sent(*path);
  if (!read) return std::unexpected(read.error());
  std::vector<std::string> warnings;
  if (read->warning) warnings.push_back(*read->warning);
  return nupi::Reply{scan_with_notes(report_folders(), std::move(read->sent), std::move(warnings)).to_json()};
}

nupi::Answer crash_reports_ack(std::string_view window, const std::vector<std::string>& ids,
                               const fs::path& local_data) {
  if (window != "main") return std::unexpected(std::string("Only the main window acknowledges crash summaries"));
  auto path = ledger(local_data);
  if (!path) return std::unexpected(path.error());
  auto read = sent(*path);
  if (!read) return std::unexpected(read.error());
  // Strings not shaped like an id are skipped without an error. The set absorbs repeats, so
  // acknowledging the same id twice leaves the ledger's content unchanged.
  for (const auto& id : ids)
    if (is_hex_id(id)) read->sent.insert(id);
  if (auto saved = save_sent(*path, read->sent); !saved) return std::unexpected(saved.error());
  return nupi::Reply{nupi::Json(nullptr)};
}

}  // namespace crash_reports
