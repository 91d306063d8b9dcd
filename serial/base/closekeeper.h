#pragma once

#include <vector>

// The kernel closes a process's files when it ends, and on a FUSE or NFS disk
// that does not answer, that close (its flush) waits for the disk: the
// process stays in the process table, unreaped, however it was ended. At
// the program's end, with files on such a disk still open, a small keeper
// process takes over the descriptor table (it shares it: CLONE_FILES), so
// that the program's own end closes nothing. Once the program is gone the
// keeper closes everything else at once, then the slow files, waiting for
// the disk in the program's stead.
namespace CloseKeeper {

// Call last, on the way out; `slow` are the descriptors on the slow disk.
// False when no keeper could be started (the end then waits as before).
bool takeOver(const std::vector<int> &slow);

} // namespace CloseKeeper
