// Crash summaries for the main page: each report the operating system kept
// about us is offered once, and the ledger "crash-reports-sent.json" in the
// app-local data folder remembers which ones the page acknowledged.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"

namespace crash_reports {

namespace fs = std::filesystem;

inline constexpr std::string_view LEDGER_NAME = "crash-reports-sent.json";
inline constexpr std::size_t ROW_LIMIT = 10;
inline constexpr std::uintmax_t REPORT_LIMIT = 4 * 1024 * 1024;
inline constexpr std::string_view REPAIRED =
    "Crash report receipts were damaged; OS evidence will be sent again";

using Sent = std::set<std::string>;

struct Row {
  std::string id;  // 64 lower-case hexadecimal digits
  std::string detail;
  std::string build;
};

struct Scan {
  std::vector<Row> reports;
  std::vector<std::string> warnings;
  nupi::Json to_json() const;
};

// The folders this system keeps crash reports in: none on Linux.
const std::vector<fs::path>& report_folders();

// The ledger's path in the app-local data folder, which is made if missing.
std::expected<fs::path, std::string> ledger(const fs::path& local_data);

struct Read {
  Sent sent;
  std::optional<std::string> warning;  // the repair's, once
};
// The acknowledged ids. A damaged ledger is kept aside under a free name and
// replaced by "[]"; the answer then carries the repair's warning.
std::expected<Read, std::string> sent(const fs::path& ledger);
// Writes the set compact and sorted (0600), atomically.
std::expected<void, std::string> save_sent(const fs::path& ledger, const Sent& ids);

// The report files one folder offers, in listing order.
std::expected<std::vector<fs::path>, std::string> candidates(const fs::path& folder);
// One report as a row, or nothing when the file is not one of ours.
std::optional<Row> read_with_notes(const fs::path& file);
// At most 10 rows whose ids are not in `sent`; `sent` itself is not changed.
Scan scan_with_notes(const std::vector<fs::path>& folders, Sent sent, std::vector<std::string> warnings);

// The two commands' bodies, for the main window only. They do file work:
// call them off the event loop.
nupi::Answer crash_reports(std::string_view window, const fs::path& local_data);
nupi::Answer crash_reports_ack(std::string_view window, const std::vector<std::string>& ids,
                               const fs::path& local_data);

}  // namespace crash_reports
