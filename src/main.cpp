// nupi: meeting notes and dictation on the Linux desktop.
#include "desktop.hpp"

int main() { return desktop::main(); }
