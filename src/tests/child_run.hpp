// Runs a program with a given environment and collects what it prints,
// killing it when it outlives its time.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nupi::testing {

struct Ran {
  int status = -1;        // exit status; -1 when it did not exit normally
  bool timed_out = false;
  std::string out;
  std::string err;
};

using Env = std::map<std::string, std::string>;

Ran run_child(const std::vector<std::string>& argv, const Env& env,
              std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The current environment as a map, for tests that change only a few names.
Env current_env();

}  // namespace nupi::testing
