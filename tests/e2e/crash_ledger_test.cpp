// The main page's crash upkeep on the real program: this system keeps no
// crash reports, so a start scans nothing and makes no ledger, while a
// damaged ledger from before is repaired and kept aside.
#include <test_support/eventually.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fstream>

#include "program.hpp"

namespace {

using e2e::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Start {
  test_support::TempDir dir{fs::temp_directory_path(), "nupi-crash-ledger-"};
  fs::path data = dir.path / "data" / "io.nupi.desktop";
  e2e::Program p;
  void run() {
    ASSERT_TRUE(p.start({NUPI_PROGRAM}, dir.path, {"XDG_DATA_HOME=" + (dir.path / "data").string()}).has_value());
    ASSERT_TRUE(p.control.wait_until("main", "return document.getElementById('app')?.dataset.ready === 'true'", 60s)
                    .has_value());
  }
  fs::path ledger() const { return data / "crash-reports-sent.json"; }
  std::vector<std::string> set_aside() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data))
      if (e.path().filename().string().starts_with("crash-reports-sent.json.bad")) names.push_back(e.path().filename());
    return names;
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(CrashLedger, AStartScansNothingAndMakesNoLedger) {
  Start s;
  s.run();
  const Json scan = s.p.invoke("crash_reports", Json::object());
  ASSERT_TRUE(scan.contains("ok")) << scan.dump();
  EXPECT_EQ(scan["ok"]["reports"], Json::array()) << scan.dump();
  EXPECT_EQ(scan["ok"]["warnings"], Json::array()) << scan.dump();
  EXPECT_FALSE(fs::exists(s.ledger()));
}

TEST(CrashLedger, ADamagedLedgerIsRepairedAndKeptAside) {
  Start s;
  fs::create_directories(s.data);
  std::ofstream(s.ledger()) << "{not a list";
  s.run();
  // The page's own pass at start repairs it.
  ASSERT_TRUE(test_support::eventually([&] { return slurp(s.ledger()) == "[]"; }, 20s)) << slurp(s.ledger());
  const auto aside = s.set_aside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(s.data / aside[0]), "{not a list");
  EXPECT_EQ(fs::status(s.ledger()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Repaired once: the next scan has nothing to warn of.
  const Json again = s.p.invoke("crash_reports", Json::object());
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_EQ(again["ok"].value("warnings", Json::array()), Json::array()) << again.dump();
  EXPECT_EQ(s.set_aside().size(), 1u);
}

}  // namespace
