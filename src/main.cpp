// nupi: meeting notes and dictation on the Linux desktop.
#include <csignal>

#include "desktop.hpp"

int main() {
  // A helper that has ended must give its writer an error, never end us.
  std::signal(SIGPIPE, SIG_IGN);
  return desktop::main();
}
