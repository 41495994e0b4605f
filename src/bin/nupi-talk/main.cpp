#include "linux.hpp"

namespace nupi_talk {
int main() { return linux::main(); }
}  // namespace nupi_talk

int main() { return nupi_talk::main(); }
