#pragma once

// SIGTERM, SIGINT and SIGHUP end the event loop (through a self-pipe) instead of
// the process, so that main() closes every port as Port/Exit does: original
// settings, exclusive flag and lock file given back, and captures ended with
// what they received (Worker::endAllForExit). The exit status is then
// 128 + the signal number.
namespace Leaving {

void catchTerminationSignals(); // after the QApplication exists
int caughtSignal();             // 0 while none came

} // namespace Leaving
