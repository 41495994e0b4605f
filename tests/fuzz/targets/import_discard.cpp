// The imports folder's discard on any path a page sends: the only file that
// may go is a regular file directly in "<local data>/imports", whatever
// "..", links or bytes the path holds. Each input is tried under the imports
// folder and under the data folder, never as a path of its own, so a fault
// cannot reach files outside the scratch folder.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include <pick/pick.hpp>

#include "input.hpp"

namespace {

namespace fs = std::filesystem;

void put(const fs::path& p) { std::ofstream(p) << "x"; }

std::optional<std::string> canonical(const std::string& p) {
  char out[PATH_MAX];
  if (!::realpath(p.c_str(), out)) return std::nullopt;
  return std::string(out);
}

bool there(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path local = fuzz::scratch_folder() / "local";
  const fs::path imports = local / "imports";
  std::error_code ec;
  fs::remove_all(local, ec);
  fs::create_directories(imports / "sub", ec);
  const fs::path mine = imports / "0123456789abcdef01234567.webm";
  const fs::path outside = local / "keep";
  const fs::path deep = imports / "sub" / "deep";
  const fs::path link = imports / "link";
  put(mine);
  put(outside);
  put(deep);
  fs::create_symlink("../keep", link, ec);
  const std::string canon_imports = *canonical(imports.string());

  const std::string given(fuzz::text(data, size));
  for (const fs::path& base : {imports, local}) {
    const std::string path = base.string() + "/" + given;
    // Where the path leads before the call: only that file, and only when it
    // lies directly in the imports folder, may be gone after it.
    const auto before = canonical(path.substr(0, path.find('\0')));
    const bool mine_allowed = before && *before == canon_imports + "/" + mine.filename().string();
    (void)pick::discard_import_answer(local, path);
    if (!there(outside) || !there(deep) || !there(link) || !there(imports)) __builtin_trap();
    if (!there(mine)) {
      if (!mine_allowed) __builtin_trap();
      put(mine);
    }
  }
  return 0;
}
