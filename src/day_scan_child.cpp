#include "day_scan_child.hpp"

#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

namespace capture::day_scan {
namespace {

// The process arguments from the kernel, so the check needs nothing from main.
std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) args.push_back(std::move(cur));
  return args;
}

}  // namespace

bool child_with(std::span<const std::string> args, std::ostream& out) {
  if (args.size() < 2 || args[1] != FLAG) return false;
  if (args.size() < 3) return true;
  // The scan of a piece is not part of this build yet: answer honestly, in
  // the answer's own shape, so the parent keeps the piece.
  nlohmann::ordered_json answer = {
      {"durationSec", nullptr},
      {"left", nullptr},
      {"right", nullptr},
      {"why", "the speech scan is not available yet in this build"},
  };
  out << answer.dump() << "\n";
  out.flush();
  return true;
}

bool child() {
  const auto args = process_args();
  return child_with(args, std::cout);
}

}  // namespace capture::day_scan
