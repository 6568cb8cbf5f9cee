// korvane: the command line of the sensor service.
#include "korvane/cli.hpp"

int main(int argc, char** argv) { return korvane::main(argc, argv); }
