// Velmo: a local-first mail client with an AI assistant. The launcher does the rest.
#include "cli/launcher.hpp"

int main(int argc, char** argv) { return velmo::cli::main(argc, argv); }
