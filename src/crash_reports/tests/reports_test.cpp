// The crash-summary scan over fixture folders and the ledger of acknowledged
// reports, as the two commands answer them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "crash_reports/reports.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/unprivileged.hpp"

namespace {

namespace fs = std::filesystem;
using crash_reports::Sent;

// Each test, and each case of the damaged-ledger loop, makes its own Dir, so no fixture or ledger
// is seen by another.
struct Dir : test_support::TempDir {
  Dir() : TempDir(fs::temp_directory_path(), "crash-reports-") {}
};

// Parent folders are made first because an ofstream creates only the file itself. A second put to
// the same path replaces the old bytes, which the ledger tests use to swap content.
void put(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ASCII as UTF-16LE after the byte-order mark.
std::string utf16le(std::string_view text, std::string_view mark = "\xFF\xFE") {
  // Only the mark can be chosen; the units that follow stay little-endian. Passing "\xFE\xFF"
  // therefore gives a big-endian mark before little-endian text, which one case below expects to
  // be skipped.
  std::string out(mark);
  for (char c : text) {
    out += c;
    // The zero high byte is right for ASCII only: 'A' becomes 41 00.
    out += '\0';
  }
  return out;
}

std::string wer_text(std::string_view identifier, std::string_view event = "APPCRASH") {
  std::string out = "Version=1\r\nEventType=" + std::string(event) + "\r\n";
  // An empty identifier leaves the whole line out instead of writing an empty value, so the report
  // has no id of its own.
  if (!identifier.empty()) out += "ReportIdentifier=" + std::string(identifier) + "\r\n";
  return out + "Sig[1].Name=Application Version\r\nSig[1].Value=1.4.2.0\r\nAppPath=C:\\Program Files\\Nupi\\desktop.exe\r\n";
}

std::string plain_mac(std::string_view incident) {
  return "Process: desktop [1]\nIdentifier: io.nupi.desktop\nVersion: 1.2.3 (45)\nIncident Identifier:  " +
         std::string(incident) + "  \nException Type: EXC_CRASH\n";
}

std::string ips(std::string_view incident) {
  // Two JSON documents, one per line: the incident id sits in the first and the version in the
  // second, so the text as a whole is not one JSON value.
  return R"({"bundleID":"io.nupi.desktop","incident_id":")" + std::string(incident) +
         "\"}\n" R"({"procName":"desktop","bundleInfo":{"CFBundleShortVersionString":"1.4.2","CFBundleVersion":"142"}})";
}

// Folder listings come in no fixed order, so both sides of a comparison are sorted first.
// Duplicates stay in, and a path found twice would still fail the test.
std::vector<std::string> sorted(std::vector<fs::path> paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CrashRead, DecodesAndIdentifiesReports) {
  Dir d;
  struct Case {
    // The bytes are held in a std::string because UTF-16 text is full of NULs. For the same reason
    // the surrogate case gives its literal an explicit length of 4: it begins with a NUL.
    std::string name, bytes;
    std::optional<std::string> id;  // nothing: skipped
  } cases[] = {
      // The identifier decides: "wer:" or "mac:" and the report's own id.
      {"a/Report.wer", utf16le(wer_text("3f2a9c1e-7b4d-4e8a-9c0f-1d2e3f4a5b6c")),
       "955edb1f5095be7110a8eb394cf713b3a4cc6ca076e8c9bb30744c46abcb5551"},
      {"b/Report.wer", wer_text("3f2a9c1e-7b4d-4e8a-9c0f-1d2e3f4a5b6c"),
       "955edb1f5095be7110a8eb394cf713b3a4cc6ca076e8c9bb30744c46abcb5551"},
      {"c/Report.wer", utf16le(wer_text("3f2a9c1e-7b4d-4e8a-9c0f-1d2e3f4a5b6c")) + "x",
       "955edb1f5095be7110a8eb394cf713b3a4cc6ca076e8c9bb30744c46abcb5551"},  // a final odd byte
      {"desktop-1.crash", plain_mac("0B7F1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D"),
       "1dcd4a10c7a045d198100820431f90b236b7baa70d75bec60b000acd054de011"},
      {"desktop-2.ips", ips("5A0C7E2B-1F3D-4C1B-9A8E-2D6F0B1C3E4A"),
       "37ec3b9db05dfd14dc00231027b4cca35b86a993342d3dfea2462e10f8acb1df"},
      {"desktop-3.ips", "\xEF\xBB\xBF" + ips("5A0C7E2B-1F3D-4C1B-9A8E-2D6F0B1C3E4A"),
       "37ec3b9db05dfd14dc00231027b4cca35b86a993342d3dfea2462e10f8acb1df"},
      // Without an identifier the bytes themselves are hashed.
      {"d/Report.wer", "Sig[1].Value=1.4.2.0\nAppPath=C:\\nupi.exe\nEventType=BEX\n",
       "632bd0008e48fcb49296ea82e5830c797127e2c9a599e6f5105a396670702962"},
      {"e/Report.wer", utf16le(wer_text(""), "\xFE\xFF"), std::nullopt},
      {"f/Report.wer", "\xFF\xFE" + std::string("\x00\xD8\x41\x00", 4) + utf16le(wer_text("x")).substr(2), std::nullopt},
      {"g/Report.wer", wer_text("x") + "\xC3", std::nullopt},
      {"h/Report.wer", wer_text("x", "APPCRASH").replace(wer_text("x").find("1.4.2.0"), 7, "1.4.0.0"), std::nullopt},
      {"desktop-4.crash", "not a report\n", std::nullopt},
  };
  // Cases a, b and c expect one id although their encodings and lengths differ, since the
  // identifier is hashed and not the file. Among the skipped ones, f has the high surrogate D800
  // followed by a plain 'A', g ends in a UTF-8 lead byte with nothing after it, and h differs from
  // a readable report in its version alone.
  for (const auto& c : cases) {
    put(d.path / c.name, c.bytes);
    const auto row = crash_reports::read_with_notes(d.path / c.name);
    // This must stop the test on a mismatch: the loop reads *c.id next, which is valid only when
    // both sides agree that there is a row.
    ASSERT_EQ(row.has_value(), c.id.has_value()) << c.name;
    if (row) {
      EXPECT_EQ(row->id, *c.id) << c.name;
    }
  }
  // The UTF-16 fixture is read again for its text. The last detail line joins Sig[1].Name and
  // Sig[1].Value, and the build is that same value, not the "Version=1" line at the top.
  const auto row = crash_reports::read_with_notes(d.path / "a/Report.wer");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->detail, "Windows native crash\nevent: APPCRASH\nApplication Version: 1.4.2.0");
  EXPECT_EQ(row->build, "1.4.2.0");
  // Not regular files, or not there.
  fs::create_directories(d.path / "folder.ips");
  // The target was read successfully in the loop above, so only its being a link can explain the
  // refusal.
  fs::create_symlink(d.path / "desktop-2.ips", d.path / "desktop-link.ips");
  for (const char* skipped : {"folder.ips", "desktop-link.ips", "missing/Report.wer"})
    EXPECT_FALSE(crash_reports::read_with_notes(d.path / skipped)) << skipped;
}

TEST(CrashRead, ReadsFourMebibytesAndNotOneByteMore) {
  Dir d;
  const std::string report = wer_text("big");
  for (std::uintmax_t size : {crash_reports::REPORT_LIMIT, crash_reports::REPORT_LIMIT + 1}) {
    // The size names the folder because the file itself has to be called Report.wer both times.
    const auto file = d.path / std::to_string(size) / "Report.wer";
    // Padding with spaces brings the file to the exact size while the report at its start stays
    // readable.
    put(file, report + std::string(size - report.size(), ' '));
    // Without this check, a short write would let the first size pass without touching the limit.
    ASSERT_EQ(fs::file_size(file), size);
    // The limit is inclusive: a file of exactly REPORT_LIMIT bytes is read, and one more byte
    // gives nothing at all, not a shortened report.
    EXPECT_EQ(crash_reports::read_with_notes(file).has_value(), size == crash_reports::REPORT_LIMIT) << size;
  }
}

TEST(CrashCandidates, FollowsTheNamingRules) {
  Dir d;
  const auto f = d.path / "reports";
  // Every file holds just "x", so names alone decide. In this list other-1.ips, desktop-3.txt,
  // notes, x.crash and Retired/other.ips are the ones that must not be found.
  for (const char* file : {"desktop-1.ips", "desktop_2.crash", "other-1.ips", "desktop-3.txt", "notes", "x.crash",
                           "Retired/desktop-9.ips", "Retired/other.ips", "AppCrash_x/Report.wer"})
    put(f / file, "x");
  fs::create_directories(f / "Retired" / "AppHang_y");
  // Retired inside Retired checks that the search goes down more than one level.
  fs::create_directories(f / "Retired" / "Retired" / "AppCrash_z");
  fs::create_directories(f / "desktop-dir.ips");  // a folder's extension still rules it
  fs::create_directories(f / "Empty");
  // The link leads to a folder that is itself a candidate, yet Linked/Report.wer is absent from
  // the expected list: links are not followed.
  fs::create_directory_symlink(f / "Empty", f / "Linked");
  const auto found = crash_reports::candidates(f);
  ASSERT_TRUE(found) << found.error();
  // Report.wer is listed for a folder without a look inside: Empty, AppHang_y and AppCrash_z
  // contain no such file. Reading is what later drops them, as a missing file gives no row.
  EXPECT_EQ(sorted(*found), sorted({f / "AppCrash_x/Report.wer", f / "Empty/Report.wer",
                                    f / "Retired/AppHang_y/Report.wer", f / "Retired/Retired/AppCrash_z/Report.wer",
                                    f / "Retired/desktop-9.ips", f / "desktop-1.ips", f / "desktop-dir.ips",
                                    f / "desktop_2.crash"}));
  // A folder that does not exist is an empty result, not an error, unlike one that exists but
  // cannot be listed.
  EXPECT_EQ(crash_reports::candidates(d.path / "none")->size(), 0u);
}

TEST(CrashCandidates, AnUnlistableFolderIsNamedByItsKind) {
  Dir d;
  const auto closed = d.path / "closed";
  const auto inner = d.path / "open" / "Retired";
  fs::create_directories(closed);
  fs::create_directories(inner);
  // A readable report beside the closed Retired folder; without it, an empty result at the end
  // would prove nothing.
  put(d.path / "open" / "AppCrash_a" / "Report.wer", utf16le(wer_text("a")));
  // Root can list a folder whatever its mode bits say, so the body runs through as_unprivileged.
  // The modes are restored at its end so that the folders can be listed again.
  test_support::as_unprivileged({d.path}, [&] {
    ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
    ASSERT_EQ(::chmod(inner.c_str(), 0), 0);
    // Three folders give two new warnings: the missing one is silent, closed fails itself, and
    // open fails through its Retired. The warning passed in stays in front.
    const auto scan = crash_reports::scan_with_notes({d.path / "missing", closed, d.path / "open"}, {}, {"first"});
    EXPECT_EQ(scan.warnings, (std::vector<std::string>{"first", "Cannot read OS crash report directory: PermissionDenied",
                                                       "Cannot read OS crash report directory: PermissionDenied"}));
    // A Retired folder that fails drops what its folder had gathered.
    EXPECT_TRUE(scan.reports.empty());
    ::chmod(closed.c_str(), 0700);
    ::chmod(inner.c_str(), 0700);
  });
}

TEST(CrashScan, OneRowPerReportTenAtMost) {
  Dir d;
  const auto f = d.path / "reports";
  // Two files of one report, and one acknowledged earlier.
  put(f / "AppCrash_twin1" / "Report.wer", utf16le(wer_text("twin")));
  // Same identifier but another encoding and an extra line, so the twins match by id and not by
  // content.
  put(f / "AppCrash_twin2" / "Report.wer", wer_text("twin") + "Extra=1\r\n");
  put(f / "AppCrash_old" / "Report.wer", utf16le(wer_text("old")));
  const auto old = crash_reports::read_with_notes(f / "AppCrash_old" / "Report.wer");
  ASSERT_TRUE(old);
  // Three files come down to one row: the twins count once, and the old report is left out because
  // its id is in the known set.
  const auto first = crash_reports::scan_with_notes({f}, {old->id}, {});
  ASSERT_EQ(first.reports.size(), 1u);
  EXPECT_EQ(first.reports[0].id, crash_reports::read_with_notes(f / "AppCrash_twin1" / "Report.wer")->id);

  // Eight .ips files, two retired .crash files and the twins make eleven new reports, one more
  // than a scan returns.
  for (int i = 0; i < 8; ++i) put(f / ("desktop-" + std::to_string(i) + ".ips"), ips("incident-" + std::to_string(i)));
  for (int i = 0; i < 2; ++i)
    put(f / "Retired" / ("desktop_" + std::to_string(i) + ".crash"), plain_mac("retired-" + std::to_string(i)));
  // Eleven new reports (the twins are one) and the known one.
  const auto ten = crash_reports::scan_with_notes({f}, {old->id}, {});
  ASSERT_EQ(ten.reports.size(), 10u);
  EXPECT_TRUE(ten.warnings.empty());
  const auto json = ten.to_json();
  EXPECT_EQ(json.begin().key(), "reports");
  EXPECT_EQ(json["reports"][0].begin().key(), "id");

  // The page acknowledges each; the next scan offers the eleventh.
  const auto local = d.path / "data";
  // One call per row, so every call has to add to the ids already stored. The data folder does not
  // exist before the first call, which must create it.
  for (const auto& row : ten.reports) ASSERT_TRUE(crash_reports::crash_reports_ack("main", {row.id}, local));
  auto acknowledged = crash_reports::sent(local / crash_reports::LEDGER_NAME);
  ASSERT_TRUE(acknowledged);
  EXPECT_FALSE(acknowledged->warning);
  // The old id was only ever passed in as known and never went through the ledger. Without adding
  // it here, the next scan would return two rows instead of one.
  acknowledged->sent.insert(old->id);
  const auto rest = crash_reports::scan_with_notes({f}, acknowledged->sent, {});
  ASSERT_EQ(rest.reports.size(), 1u);
  for (const auto& row : ten.reports) EXPECT_NE(row.id, rest.reports[0].id);
  // The lambda is called on the spot to build a copy of the set with the last id added. With all
  // twelve reports known, nothing is left to offer.
  EXPECT_TRUE(crash_reports::scan_with_notes({f}, [&] {
                auto all = acknowledged->sent;
                all.insert(rest.reports[0].id);
                return all;
              }(),
                                             {})
                  .reports.empty());
}

TEST(CrashCommands, ScanOnThisSystemMakesNoLedger) {
  Dir d;
  const auto local = d.path / "data" / "io.nupi.desktop";
  // No report folder is passed in, so this covers the folders the command picks for itself; on
  // this system they yield nothing.
  const auto answer = crash_reports::crash_reports("main", local);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(std::get<nupi::Json>(*answer).dump(), R"({"reports":[],"warnings":[]})");
  // A scan creates the data folder, both levels of it, but with nothing acknowledged and nothing
  // to repair it writes no ledger.
  EXPECT_TRUE(fs::is_directory(local));
  EXPECT_FALSE(fs::exists(local / crash_reports::LEDGER_NAME));
}

TEST(CrashCommands, OnlyTheMainWindowIsAnswered) {
  Dir d;
  const auto local = d.path / "data";
  // The label must match exactly: another case, a trailing space and an empty label are all
  // refused.
  for (std::string_view window : {"pill", "Main", "main ", ""}) {
    EXPECT_EQ(crash_reports::crash_reports(window, local).error(), "Only the main window reads crash summaries");
    // The id is well formed, so the window is the only possible reason for the refusal.
    EXPECT_EQ(crash_reports::crash_reports_ack(window, {std::string(64, 'a')}, local).error(),
              "Only the main window acknowledges crash summaries");
  }
  // The window is checked before anything touches the disk; a scan that is answered would have
  // made this folder.
  EXPECT_FALSE(fs::exists(local));
}

TEST(CrashCommands, AcknowledgementsAreStoredSortedAndCompact) {
  Dir d;
  const auto ledger = d.path / crash_reports::LEDGER_NAME;
  // An id is 64 hex digits in either case. "abc" is too short and the last one ends in 'g'; both
  // are dropped without failing the call.
  const std::string upper(64, 'B'), lower = std::string(63, 'a') + "f";
  ASSERT_TRUE(crash_reports::crash_reports_ack("main", {"abc", lower, upper, std::string(63, 'a') + "g"}, d.path));
  // Order is by byte and case is kept: 'B' (0x42) comes before 'a' (0x61), although upper was
  // passed after lower.
  EXPECT_EQ(slurp(ledger), "[\"" + upper + "\",\"" + lower + "\"]");
  struct stat st {};
  ASSERT_EQ(::stat(ledger.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Read as a set, written back compact and in order.
  put(ledger, " [ \"z\" ,\n\"y\", \"z\" ] ");
  // Even an empty acknowledgement rewrites the ledger. "y" and "z" survive although they are not
  // 64 digits long: that check applies to ids being added, not to those already stored.
  ASSERT_TRUE(crash_reports::crash_reports_ack("main", {}, d.path));
  EXPECT_EQ(slurp(ledger), R"(["y","z"])");
  EXPECT_FALSE(fs::exists(d.path / "crash-reports-sent.tmp"));
}

TEST(CrashCommands, ADamagedLedgerIsKeptAsideAndRepairedOnce) {
  // Each is damaged in its own way: a wrong top-level type, a non-string entry, an empty file,
  // text after a complete array, or a byte that is not UTF-8. One bad entry spoils the whole list,
  // even beside a good "a".
  const std::string damaged[] = {"{}", "[1]", "", "[\"a\"] x", "[\"\xFF\"]", "null", "[\"a\",[\"b\"]]"};
  for (const auto& bytes : damaged) {
    Dir d;
    const auto ledger = d.path / crash_reports::LEDGER_NAME;
    put(ledger, bytes);
    // The suffix 1 is already taken, so the damaged ledger has to be put aside under another name.
    put(d.path / "crash-reports-sent.json.bad-1", "an earlier one");
    const auto first = crash_reports::crash_reports("main", d.path);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(std::get<nupi::Json>(*first).dump(),
              R"({"reports":[],"warnings":["Crash report receipts were damaged; OS evidence will be sent again"]})")
        << bytes;
    EXPECT_EQ(slurp(ledger), "[]");
    // The damaged bytes stay beside it, and nothing earlier was written over.
    std::vector<std::string> aside;
    // Files are gathered by prefix and compared by content, so the test does not depend on the
    // suffix chosen.
    for (const auto& e : fs::directory_iterator(d.path))
      if (e.path().filename().string().starts_with("crash-reports-sent.json.bad-")) aside.push_back(slurp(e.path()));
    std::vector<std::string> want{bytes, "an earlier one"};
    std::sort(aside.begin(), aside.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(aside, want);
    // The first scan left a valid empty list behind, so the warning is given once and not on every
    // scan.
    const auto second = crash_reports::crash_reports("main", d.path);
    ASSERT_TRUE(second);
    EXPECT_EQ(std::get<nupi::Json>(*second)["warnings"].size(), 0u) << bytes;
  }
  // An acknowledgement over a damaged ledger keeps exactly its own ids.
  Dir d;
  put(d.path / crash_reports::LEDGER_NAME, "[1,2");
  ASSERT_TRUE(crash_reports::crash_reports_ack("main", {std::string(64, 'c'), "short"}, d.path));
  EXPECT_EQ(slurp(d.path / crash_reports::LEDGER_NAME), "[\"" + std::string(64, 'c') + "\"]");
}

TEST(CrashCommands, AnUnreadableLedgerIsAnErrorAndStaysAsItIs) {
  Dir d;
  const auto ledger = d.path / crash_reports::LEDGER_NAME;
  // A folder in the ledger's place can be neither read as a file nor, having a child, replaced by
  // a rename.
  fs::create_directories(ledger / "inside");
  EXPECT_EQ(crash_reports::crash_reports("main", d.path).error(), "Is a directory");
  // With no ids to add, the ledger is still read first, so the same error comes back.
  EXPECT_EQ(crash_reports::crash_reports_ack("main", {}, d.path).error(), "Is a directory");
  EXPECT_TRUE(fs::exists(ledger / "inside"));
  // A save that cannot rename leaves no temporary file behind.
  EXPECT_FALSE(crash_reports::save_sent(ledger, Sent{"a"}));
  EXPECT_FALSE(fs::exists(d.path / "crash-reports-sent.tmp"));
  // The data folder itself cannot be made.
  put(d.path / "file", "x");
  // The parent is a regular file, so the error comes from making the folder, before any ledger is
  // looked for.
  EXPECT_EQ(crash_reports::crash_reports("main", d.path / "file" / "below").error(), "Not a directory");
}

}  // namespace
