#pragma once

#include <sys/types.h>

// Child processes the program starts in process groups of their own (a
// script, a file transfer): a program that ends without closing its windows
// (the display lost, exit() from inside Qt) still kills their groups, and a
// killed child nobody waits for any more is reaped on the event loop.
namespace ChildGroups {

void noteLive(pid_t group); // killed with SIGKILL at exit unless noteGone() first
void noteGone(pid_t group);
void reapLater(pid_t pid); // needs an event loop on the calling thread
// A descriptor that becomes readable when the child ends, or -1 (errno) on a
// kernel without pidfd_open: the caller then looks on a timer instead.
int pidfdOpen(pid_t pid);

} // namespace ChildGroups
