#pragma once
// A fresh folder for one test, removed with everything in it when the object
// goes, even where the test took the owner's rights away.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace test_support {

class TempDir {
public:
    // Makes `root` (if needed) and a new folder in it named `prefix` and six
    // random characters.
    TempDir(const std::filesystem::path& root, std::string_view prefix) {
        std::filesystem::create_directories(root);
        std::string tmpl = (root / (std::string(prefix) + "XXXXXX")).string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::filesystem::path path;
};

}  // namespace test_support
