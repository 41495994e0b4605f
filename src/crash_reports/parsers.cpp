/*
 * Reduces a macOS or Windows crash report to a short text and a build string, or returns nothing
 * when the report does not belong to a release of this app. mac chooses between a plain-text and a
 * JSON reader, and wer reads key=value lines. Each reader checks the program and its version
 * before it collects output, and passes the report's text values through field(). The helpers
 * mostly return views or pointers into their input, so the report text and the parsed JSON must
 * outlive them.
 */
#include "crash_reports/parsers.hpp"

#include <array>
#include <cstdint>

#include "base/text.hpp"
#include "config.hpp"

namespace crash_reports {

namespace {

using base::records::Json;

constexpr std::string_view EXECUTABLE = "desktop";

// Bytes of the Unicode white-space character at the start of `s`, or 0.
std::size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return base::is_space(s[0]) ? 1 : 0;
  auto cp = [&](std::size_t n) -> std::uint32_t {
    // A character cut off at the end of the text yields 0, which is not in the list of spaces.
    if (s.size() < n) return 0;
    // Keeps the payload bits of the lead byte. For the bytes C2 A0, n is 2, the mask is 0x1F and c
    // starts as 2; the loop then makes (2 << 6) | 0x20 = 0xA0, the no-break space.
    std::uint32_t c = b & (0xFF >> (n + 1));
    for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return c;
  };
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  // A continuation byte without a lead byte is not a space.
  if (n == 0) return 0;
  const std::uint32_t c = cp(n);
  const bool space = c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
                     c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
  return space ? n : 0;
}

// Needs non-empty input. The result is at least 1, even for a stray continuation byte, so loops
// that step by it always advance, and it never reaches past the end of a truncated character.
std::size_t char_len(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return n > s.size() ? s.size() : n;
}

// Words split at Unicode white space.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no word is open.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t n = space_at(s.substr(i))) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      i += char_len(s.substr(i));
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view first_word(std::string_view s) {
  auto w = words(s);
  return w.empty() ? std::string_view() : w.front();
}

// Lines at "\n", a "\r" before it dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  // Blank lines are kept, and mac_text relies on them to find the end of a backtrace. A final
  // newline adds no extra line: "a\n" gives one line, "a\n\nb" gives three.
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The trimmed rest of the first line that begins with `prefix`.
std::optional<std::string_view> rest_of(const std::vector<std::string_view>& lines, std::string_view prefix) {
  // The prefix must stand at the very start of the line, so indented lines do not match. A line
  // with nothing after the prefix still counts as found and gives an empty view.
  for (auto line : lines)
    if (line.starts_with(prefix)) return base::trim_unicode(line.substr(prefix.size()));
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// The first `limit` characters of UTF-8 text.
std::string cut_chars(std::string text, std::size_t limit) {
  // The limit counts characters, not bytes, so the cut falls between characters and does not split
  // a multi-byte one.
  std::size_t at = 0;
  for (std::size_t n = 0; at < text.size() && n < limit; ++n) at += char_len(std::string_view(text).substr(at));
  text.resize(at);
  return text;
}

// Floating-point numbers are refused, even whole ones such as 3.0. Call this before as_index,
// which would turn a negative number into a huge one.
bool non_negative_integer(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

std::uint64_t as_index(const Json& v) {
  return v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
}

// Accepts null and non-objects and answers null, so lookups can be chained without a test at each
// level. The pointer refers into v and is valid only as long as v is.
const Json* member(const Json* v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(std::string(key));
  return it == v->end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json* v, std::string_view key) {
  const Json* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<std::string> text_at(const Json* v, std::string_view outer, std::string_view inner) {
  return text_member(member(v, outer), inner);
}

// Takes decimal digits with at most one leading "+", so "+5" is 5 while "+" and the empty string
// fail. The range test after each digit stops long input before the 64-bit value can overflow.
std::optional<std::uint32_t> u32(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<Summary> mac_text(std::string_view text) {
  const auto lines = lines_of(text);
  const auto identifier = rest_of(lines, "Identifier:");
  if (!identifier || !bundle(*identifier)) return std::nullopt;
  // A missing version becomes empty text, which release_version refuses below.
  const std::string_view version = rest_of(lines, "Version:").value_or("");
  const auto process = rest_of(lines, "Process:");
  // Only the first word is compared, as the line may go on after the name: "desktop [123]" passes.
  if (!process || first_word(*process) != EXECUTABLE) return std::nullopt;
  // Crashes in the simulator are a developer's, not a user's.
  if (auto path = rest_of(lines, "Path:"); path && path->find("CoreSimulator") != std::string_view::npos)
    return std::nullopt;
  if (!release_version(version)) return std::nullopt;

  std::vector<std::string> out{"macOS native crash", "version: " + field(version)};
  // The output follows the order of this list, whatever order the report uses, and absent lines
  // are skipped.
  for (std::string_view prefix :
       {"Exception Type:", "Exception Codes:", "Termination Reason:", "Crashed Thread:", "Triggered by Thread:"})
    if (auto rest = rest_of(lines, prefix)) out.push_back(std::string(prefix) + " " + field(*rest));

  // Reads one block only: the first that opens with either heading. The heading itself is not
  // copied, and the first blank line after it ends the block.
  bool inside = false;
  for (auto line : lines) {
    if (!inside) {
      inside = line == "Last Exception Backtrace:" ||
               (line.starts_with("Thread ") && line.find(" Crashed:") != std::string_view::npos);
      continue;
    }
    const auto trimmed = base::trim_unicode(line);
    if (trimmed.empty()) break;
    const auto w = words(trimmed);
    // Keeps what follows the first word starting with "0x" and drops the columns before it along
    // with the address. "3 desktop 0x1000 run + 52" gives "run + 52". A line without such a word
    // adds nothing.
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (!w[i].starts_with("0x")) continue;
      std::string symbol;
      for (std::size_t j = i + 1; j < w.size(); ++j) {
        if (j > i + 1) symbol += ' ';
        symbol += w[j];
      }
      out.push_back(field(symbol));
      break;
    }
    // The limit covers the heading lines already in out as well as the frames.
    if (out.size() >= TEXT_LINE_LIMIT) break;
  }

  // Takes the build from the brackets: "1.4.2 (310)" becomes "310)" and then "310". Without an
  // opening bracket the whole version text serves as the build.
  std::string_view build = version;
  if (auto open = build.find('('); open != std::string_view::npos) {
    build.remove_prefix(open + 1);
    build = build.substr(0, build.find('('));
    while (build.ends_with(')')) build.remove_suffix(1);
  }
  return Summary{cut_chars(joined(out), MAC_DETAIL_LIMIT), field(build)};
}

std::optional<Summary> mac_json(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // The report is two JSON documents: a header on the first line and the body after it. Text
  // without a line break cannot hold both and is refused.
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  auto header = base::records::parse(text.substr(0, nl));
  auto parsed = base::records::parse(text.substr(nl + 1));
  if (!header || !parsed) return std::nullopt;
  const Json* body = &*parsed;

  // An absent name compares as unequal, so it is refused too.
  if (text_member(body, "procName") != EXECUTABLE) return std::nullopt;
  if (auto path = text_member(body, "procPath"); path && path->find("CoreSimulator") != std::string::npos)
    return std::nullopt;
  auto id = text_at(body, "bundleInfo", "CFBundleIdentifier");
  // The header's identifier is used only when the body has none; one that is present but wrong is
  // not replaced.
  if (!id) id = text_member(&*header, "bundleID");
  if (!id || !bundle(*id)) return std::nullopt;
  const std::string version = text_at(body, "bundleInfo", "CFBundleShortVersionString").value_or("");
  if (!release_version(version)) return std::nullopt;

  std::vector<std::string> out{"macOS native crash"};
  if (auto at = text_member(body, "captureTime")) out.push_back("captureTime: " + field(*at));
  if (const Json* images = member(body, "usedImages"); images && images->is_array()) {
    // The position is written out because the frame lines name their image by number. A reader can
    // match "image=2" with "app_image_index: 2" to find the app's own frames.
    for (std::size_t i = 0; i < images->size(); ++i) {
      const Json* image = &(*images)[i];
      if (text_member(image, "name") != EXECUTABLE) continue;
      out.push_back("app_image_index: " + std::to_string(i));
      if (auto uuid = text_member(image, "uuid")) out.push_back("app_uuid: " + field(*uuid));
      if (auto arch = text_member(image, "arch")) out.push_back("app_arch: " + field(*arch));
    }
  }
  out.push_back("version: " + field(version));
  if (auto v = text_at(body, "exception", "type")) out.push_back("exception: " + field(*v));
  if (auto v = text_at(body, "exception", "signal")) out.push_back("signal: " + field(*v));
  if (auto v = text_at(body, "termination", "namespace")) out.push_back("termination: " + field(*v));

  if (const Json* threads = member(body, "threads"); threads && threads->is_array()) {
    // A thread marked as triggered wins over the faultingThread index, which is tried only when no
    // thread has the mark.
    const Json* crashed = nullptr;
    for (const auto& t : *threads) {
      const Json* triggered = member(&t, "triggered");
      if (triggered && triggered->is_boolean() && triggered->get<bool>()) {
        crashed = &t;
        break;
      }
    }
    // The order of these tests matters: the number must be a non-negative integer before as_index
    // reads it, and within range before it is used as an index.
    if (const Json* at = member(body, "faultingThread"); !crashed && at && non_negative_integer(*at) &&
                                                           as_index(*at) < threads->size())
      crashed = &(*threads)[static_cast<std::size_t>(as_index(*at))];
    if (crashed) {
      // A thread without a queue name is reported as not the main thread.
      out.push_back(text_member(crashed, "queue") == "com.apple.main-thread" ? "main_thread: true"
                                                                             : "main_thread: false");
      frames(out, member(crashed, "frames"));
    }
  }
  // Stands apart from the threads, so it is written even when no crashed thread was found.
  if (const Json* last = member(body, "lastExceptionBacktrace")) {
    out.push_back("last exception:");
    frames(out, last);
  }
  const auto build = text_at(body, "bundleInfo", "CFBundleVersion").value_or(version);
  return Summary{cut_chars(joined(out), MAC_DETAIL_LIMIT), field(build)};
}

}  // namespace

// A value containing a slash, backslash or "@" is replaced as a whole, so no part of a path or
// mail address gets through. Otherwise ASCII letters, digits and the KEPT characters remain: "0x1,
// 0x2" becomes "0x1 0x2". Line breaks are dropped as well, so a value cannot start a line of its
// own. FIELD_LIMIT counts the characters kept, not those read.
std::string field(std::string_view value) {
  if (value.find_first_of("/@\\") != std::string_view::npos) return "[omitted]";
  static constexpr std::string_view KEPT = " ._:-+()[]<>!";
  std::string out;
  for (char c : value) {
    if (out.size() >= FIELD_LIMIT) break;
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || KEPT.find(c) != std::string_view::npos) out += c;
  }
  return out;
}

void frames(std::vector<std::string>& lines, const Json* list) {
  if (!list || !list->is_array()) return;
  std::size_t n = 0;
  for (const auto& frame : *list) {
    // Compares before counting up, so exactly FRAME_LIMIT frames can be added.
    if (n++ == FRAME_LIMIT) break;
    auto number = [&](std::string_view key) {
      const Json* v = member(&frame, key);
      // A missing or unsuitable number leaves the place after "image=" or "offset=" empty, which
      // keeps all frame lines in one shape.
      return v && non_negative_integer(*v) ? std::to_string(as_index(*v)) : std::string();
    };
    const auto symbol = text_member(&frame, "symbol");
    lines.push_back(field(symbol.value_or("")) + " image=" + number("imageIndex") + " offset=" + number("imageOffset"));
  }
}

bool bundle(std::string_view identifier) {
  constexpr std::string_view own = nupi::config::IDENTIFIER;
  // The identifier less its final ".desktop".
  constexpr std::string_view family = own.substr(0, own.rfind('.'));
  static_assert(own.substr(own.rfind('.') + 1) == EXECUTABLE);
  // Accepts exactly two identifiers, "io.nupi.desktop" and "io.nupi"; longer ones that merely
  // begin the same way fail.
  return identifier == own || identifier == family;
}

bool release_version(std::string_view version) {
  auto word = first_word(version);
  std::array<std::uint32_t, 4> parts{};
  std::size_t count = 0;
  for (;;) {
    const auto dot = word.find('.');
    // Tested before the store below, so a fifth part cannot write past the array.
    if (count == parts.size()) return false;
    auto part = u32(word.substr(0, dot));
    if (!part) return false;
    parts[count++] = *part;
    if (dot == std::string_view::npos) break;
    word.remove_prefix(dot + 1);
  }
  return count >= 3 && parts[2] != 0;
}

std::optional<Summary> mac(std::string_view text) {
  // The text form is recognised only when "Process:" is the very first thing in the report;
  // everything else is tried as JSON.
  return text.starts_with("Process:") ? mac_text(text) : mac_json(text);
}

std::optional<Summary> wer(std::string_view text) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (auto line : lines_of(text)) {
    line = base::trim_unicode(line);
    // Splits at the first "=", so later ones stay in the value. Lines without one are ignored.
    if (auto eq = line.find('='); eq != std::string_view::npos) pairs.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  if (pairs.empty()) return std::nullopt;
  auto value = [&](std::string_view name) -> std::optional<std::string_view> {
    // When a key occurs twice, the first one counts.
    for (const auto& [k, v] : pairs)
      if (k == name) return v;
    return std::nullopt;
  };
  const auto version = value("Sig[1].Value");
  if (!version || !release_version(*version)) return std::nullopt;
  const auto app_path = value("AppPath");
  if (!app_path || app_path->empty()) return std::nullopt;
  std::string path(*app_path);
  // Brings slashes and ASCII case to one form, so that "C:/Apps/Nupi/Desktop.exe" matches the
  // second ending below. The leading backslash in both endings requires a whole name, so
  // "xnupi.exe" fails.
  for (char& c : path) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!path.ends_with("\\nupi.exe") && !path.ends_with("\\nupi\\desktop.exe")) return std::nullopt;
  const auto event = value("EventType");
  if (!event) return std::nullopt;

  std::vector<std::string> out{"Windows native crash", "event: " + field(*event)};
  // Other event types are still reported, but with the event line alone, because the numbering of
  // their Sig entries is not known here.
  const bool app_crash = *event == "APPCRASH";
  if (app_crash || *event == "BEX" || *event == "BEX64") {
    struct Row {
      std::string_view label;
      int app_crash, bex;
    };
    // The two columns give the Sig number for each kind of event. The exception code and offset
    // trade places: APPCRASH has the code in Sig[6] and the offset in Sig[7], the BEX events the
    // reverse.
    static constexpr Row ROWS[] = {{"Application Version", 1, 1},
                                   {"Fault Module Name", 3, 3},
                                   {"Fault Module Version", 4, 4},
                                   {"Exception Code", 6, 7},
                                   {"Exception Offset", 7, 6}};
    for (const auto& row : ROWS)
      if (auto v = value("Sig[" + std::to_string(app_crash ? row.app_crash : row.bex) + "].Value"))
        out.push_back(std::string(row.label) + ": " + field(*v));
  }
  // No overall cut is needed: there are at most seven lines, and field() bounds each value.
  return Summary{joined(out), field(*version)};
}

}  // namespace crash_reports
