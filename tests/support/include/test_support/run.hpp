#pragma once
// Runs a shell line and reads what it writes to standard output. Callers add
// their own `timeout` and `2>&1` so each keeps its own bounds.

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace test_support {

struct Ran {
    int code = -1;  // exit code; -1 when it could not start or was killed
    std::string out;
};

inline Ran run_shell(const std::string& line) {
    Ran r;
    FILE* p = ::popen(line.c_str(), "r");
    if (!p) return r;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0) r.out.append(chunk, n);
    int st = ::pclose(p);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace test_support
