/*
 * Hands over to nupi_input::main, whose result becomes the exit status.
 */
#include "broker.hpp"

int main() { return nupi_input::main(); }
