#pragma once
// The command line of the sensor service: `korvane launch` and `korvane gen-cfg`. `main` only
// wires the subcommands (one file each, under cli/) and parses; the chosen record's `execute`
// does the work. The main flow's signal events are installed before anything else.

namespace korvane {

// Parses the command line, runs the chosen subcommand and returns the process's exit status:
// an exit request gives its status, an unhandled error prints its trace and gives 1.
int main(int argc, char** argv);

}  // namespace korvane
