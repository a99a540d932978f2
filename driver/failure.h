#pragma once

// Conditions that do not stop a run at once but make it end with status 1.

// Raised when the coded stream cannot belong to a sound archive; the driver
// names the archive and ends the run.
struct ArchiveDamage {};
[[noreturn]] void archiveDamaged();

// Something the user asked for was not done (a file left out, an entry not
// written, a comparison that failed); the run goes on but exits with 1.
extern int runProblems;
inline void noteProblem() { ++runProblems; }

// Prints "name: reason" for the given errno value, after what is pending on
// standard output so that the two streams stay in order.
void reportSystemError(const char* name, int error);
// Same for the current errno.
void reportSystemError(const char* name);
