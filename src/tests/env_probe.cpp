// Fixes the window environment as the program does, with the web engine's
// version given on the command line ("none": asking for it is a fault), and
// prints the resulting environment as one JSON object.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "window_environment.hpp"

extern char** environ;

int main(int argc, char** argv) {
  const std::string v = argc > 1 ? argv[1] : "none";
  linux_input::window_environment([&]() -> linux_input::WebkitVersion {
    if (v == "none") {
      std::fputs("the web engine's version was asked\n", stderr);
      std::exit(3);
    }
    const auto dot = v.find('.');
    return {static_cast<unsigned>(std::stoul(v.substr(0, dot))),
            static_cast<unsigned>(std::stoul(v.substr(dot + 1)))};
  });
  nlohmann::json env = nlohmann::json::object();
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  std::puts(env.dump().c_str());
  return 0;
}
