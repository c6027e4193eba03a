#include "kep/cli/main.h"

int main(int argc, char** argv) { return kep::cli::Main(argc, argv); }
