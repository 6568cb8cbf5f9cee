#pragma once
// The command line of the sensor service: `korvane launch` and `korvane gen-cfg`. `main` only
// wires the subcommands (one file each, under cli/) and parses; the chosen record's `execute`
// does the work. SIGINT and SIGTERM keep their default actions until the launch takes them over;
// the configuration export never does (its file is replaced atomically, so an interrupt loses
// nothing).

namespace korvane {

// Parses the command line, runs the chosen subcommand and returns the process's exit status:
// an exit request gives its status, an unhandled error prints its trace and gives 1.
int main(int argc, char** argv);

}  // namespace korvane
