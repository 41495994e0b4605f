// The crash-report acknowledgement ledger "crash-reports-sent.json" as the
// crash summaries read it: the ids it holds, or the damaged file kept aside
// byte for byte and replaced by "[]"; then both commands over the same file.
#include <crash_reports/reports.hpp>

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "input.hpp"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The set-aside copies would pile up (and take the next names) otherwise.
void empty_folder(const fs::path& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) fs::remove_all(e.path(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cr = crash_reports;
  const fs::path& local = fuzz::scratch_folder();
  empty_folder(local);
  const auto ledger = fuzz::scratch_file(cr::LEDGER_NAME, data, size);
  // A writable folder: a damaged ledger is repaired, never an error.
  auto read = cr::sent(ledger);
  if (!read) __builtin_trap();
  if (read->warning) {
    if (*read->warning != cr::REPAIRED || !read->sent.empty() || slurp(ledger) != "[]") __builtin_trap();
    std::size_t kept = 0;
    for (const auto& e : fs::directory_iterator(local)) {
      if (e.path() == ledger) continue;
      if (!e.path().filename().string().starts_with(std::string(cr::LEDGER_NAME) + ".bad-")) __builtin_trap();
      if (slurp(e.path()) != fuzz::text(data, size)) __builtin_trap();
      ++kept;
    }
    if (kept != 1) __builtin_trap();
  } else {
    // What reads writes back and reads again the same, with no repair.
    if (!cr::save_sent(ledger, read->sent)) __builtin_trap();
    auto again = cr::sent(ledger);
    if (!again || again->warning || again->sent != read->sent) __builtin_trap();
  }

  // The commands on the same bytes: the answer dumps, and an acknowledged
  // id is kept beside whatever the ledger held.
  empty_folder(local);
  fuzz::scratch_file(cr::LEDGER_NAME, data, size);
  auto answer = cr::crash_reports("main", local);
  if (!answer || !std::holds_alternative<nupi::Json>(*answer)) __builtin_trap();
  (void)std::get<nupi::Json>(*answer).dump();
  empty_folder(local);
  fuzz::scratch_file(cr::LEDGER_NAME, data, size);
  const std::string id(64, 'a');
  if (!cr::crash_reports_ack("main", {id, "../not-an-id"}, local)) __builtin_trap();
  auto after = cr::sent(ledger);
  if (!after || after->warning || !after->sent.contains(id) || after->sent.contains("../not-an-id")) __builtin_trap();
  if (!read->warning)
    for (const auto& s : read->sent)
      if (!after->sent.contains(s)) __builtin_trap();
  empty_folder(local);
  return 0;
}
