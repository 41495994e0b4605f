// The CPU of a process and everything below it, read from /proc, for the
// benchmarks that run the real program.
#pragma once

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

// utime + stime of one process, in clock ticks; 0 when it is gone.
inline long long ticks_of(int pid, int* parent) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string f[13];
  for (auto& x : f) rest >> x;  // state .. stime: fields 3..15
  if (parent) *parent = std::atoi(f[1].c_str());
  return std::atoll(f[11].c_str()) + std::atoll(f[12].c_str());
}

// The program and everything below it.
inline long long tree_ticks(int root) {
  std::vector<std::pair<int, int>> all;  // pid, parent
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    int parent = 0;
    ticks_of(std::atoi(name.c_str()), &parent);
    all.emplace_back(std::atoi(name.c_str()), parent);
  }
  std::vector<int> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& [pid, parent] : all)
      if (parent == tree[i]) tree.push_back(pid);
  long long sum = 0;
  for (int pid : tree) sum += ticks_of(pid, nullptr);
  return sum;
}

inline std::string comm_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string c;
  std::getline(in, c);
  return c;
}

// Per process of the tree: pid -> ticks.
inline std::vector<std::pair<int, long long>> per_process(int root) {
  std::vector<std::pair<int, int>> all;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    int parent = 0;
    ticks_of(std::atoi(name.c_str()), &parent);
    all.emplace_back(std::atoi(name.c_str()), parent);
  }
  std::vector<int> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& [pid, parent] : all)
      if (parent == tree[i]) tree.push_back(pid);
  std::vector<std::pair<int, long long>> out;
  for (int pid : tree) out.emplace_back(pid, ticks_of(pid, nullptr));
  return out;
}

// The share of a core over `seconds`, with each process's part on stderr.
inline double core_percent(int root, int seconds) {
  const long long hz = sysconf(_SC_CLK_TCK);
  const auto a = per_process(root);
  const long long sa = tree_ticks(root);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long long sb = tree_ticks(root);
  const auto b = per_process(root);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (const auto& [pid, t] : b) {
    long long before = 0;
    for (const auto& [q, u] : a)
      if (q == pid) before = u;
    if (t > before)
      std::fprintf(stderr, "  %-18s %6d %.3f %%\n", comm_of(pid).c_str(), pid,
                   100.0 * static_cast<double>(t - before) / static_cast<double>(hz) / wall);
  }
  return 100.0 * static_cast<double>(sb - sa) / static_cast<double>(hz) / wall;
}

}  // namespace bench
