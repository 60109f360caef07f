// What the diagnostic log and the worker ask of the process itself: thread
// numbers for log lines, local time, giving freed memory back, and the last
// words of a process that crashes (raw writes of what a stdio buffer holds,
// a handler for fatal faults). All of it may run in a fatal-fault handler
// except LocalTimeOf and ReleaseFreeMemory.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>

// The calling thread's number as the system's tools show it.
long CurrentThreadNumber();

// Whether the process runs with the rights of root (Linux) or of an elevated
// Administrator (Windows), which installing and the service's settings need.
bool HasAdministratorRights();

// Sleeps about a millisecond.
void PauseOneMillisecond();

// The local time of a moment; false when the system cannot tell it.
bool LocalTimeOf(std::time_t moment, std::tm& out);

// Gives memory the allocator keeps after it was freed back to the system.
void ReleaseFreeMemory();

// Large blocks (a poll's received table, its result line) get mappings of
// their own, which go back to the system whole when freed, where the
// allocator would otherwise move them into its heap after the first one.
void KeepLargeBlocksApart();

// Writes all of text to the file's descriptor, bypassing its stdio buffer;
// stops at the first failed write.
void WriteToFileRaw(std::FILE* file, const char* text, std::size_t length);

// Writes out what the file's stdio buffer holds with raw writes and empties
// the buffer, without taking the stream's lock (for a process that is about
// to die with a thread that may hold it). Does nothing where the buffer
// cannot be reached that way.
void DrainFileBufferRaw(std::FILE* file);

// Calls handler once when the process meets a fatal fault (a bad access, an
// illegal instruction, a failed division, an abort), then lets the fault take
// its usual course. Installed at most once; later calls do nothing.
void InstallFatalFaultHandler(void (*handler)());
