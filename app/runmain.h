#pragma once

#include "app/commandline.h"

// qarvelo --run FILE PORT: a QCoreApplication only (no display, no platform
// plugin), the run, and its verdict as the exit code. A signal (SIGINT,
// SIGTERM, SIGHUP) ends it as it ends the program: the script stopped, the
// capture finished, the port given back; 128 + the signal's number.
namespace RunMain {

int exec(int argc, char *argv[], const CommandLine::Request &request);

} // namespace RunMain
