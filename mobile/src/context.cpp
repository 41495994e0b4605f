/*
 * Supplies the real clock, the check that keeps file commands inside permitted folders, and the
 * diagnostic output with stderr as its fallback.
 */
#include "mobile/context.hpp"

#include <cstdio>
#include <system_error>
#include <thread>

namespace mobile {

namespace {
class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

// Compares whole path components, not characters: "/a/bc" is not inside "/a/b". Equal paths count
// as inside, which is why allowed_path excludes the root separately.
bool inside(const std::filesystem::path& p, const std::filesystem::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing "/" of the root
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}
}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

std::expected<std::filesystem::path, std::string> allowed_path(const Allowed& allowed,
                                                               const std::filesystem::path& path) {
  std::error_code ec;
  auto refuse = [&] { return std::unexpected(path.string() + " lies outside the folders of this app"); };
  if (path.empty() || !path.is_absolute()) return refuse();
  // Resolves symlinks and ".." before comparing, so a link inside a root that points elsewhere is
  // judged by its target. The tail of the path need not exist.
  auto canon = std::filesystem::weakly_canonical(path, ec);
  if (ec) return refuse();
  for (const auto& root : allowed.roots) {
    auto r = std::filesystem::weakly_canonical(root, ec);
    // A root that cannot be resolved is skipped; the others still count.
    if (ec || r.empty()) continue;
    // The root itself is no file a command may take.
    if (canon != r && inside(canon, r)) return canon;
  }
  if (allowed.chosen && allowed.chosen(canon)) return canon;
  return refuse();
}

void Context::say(std::string_view line) const {
  if (diag) {
    diag(line);
    return;
  }
  // The precision bounds the print, as a string_view need not end in a null byte.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace mobile
