// The temporary names this process holds (files written before they are put
// in place), in a table that a signal handler can walk and remove with
// async-signal-safe calls only. Every session of every thread shares it.
#pragma once
#include <signal.h>

#include <cstddef>

namespace korvex {

// Room for a temporary's name and its NUL: ".korvex-" and six letters or
// digits, short whatever the name of what it becomes.
constexpr size_t temporaryNameSize = 16;

// Blocks every signal in this thread while it lives: a handler never runs
// here while this thread changes the table.
class SignalsBlocked {
 public:
  SignalsBlocked();
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

// Claims a slot for name in the open directory before the name is made
// (or, to hold one that is, a path to it from the directory);
// the caller holds SignalsBlocked until settleTemporarySlot. -1 once
// removeHeldTemporaries has run: the process is ending, nothing new is made.
// The table grows as needed (outside any handler); it may throw bad_alloc.
int claimTemporarySlot(int directory, const char* name);
// Whether the name was made: the slot then holds it, or is free again.
void settleTemporarySlot(int slot, bool made);
// The name is gone (removed, or renamed into place): frees the slot. The
// directory's descriptor must stay open until this returns.
void releaseTemporarySlot(int slot);

// Removes every name the table holds and makes every later claim fail;
// async-signal-safe, for a handler that then ends the process. Waits for
// names being made or removed on other threads; it must not interrupt
// itself on one thread (a handler's sa_mask holds the signals that call it).
void removeHeldTemporaries();

}  // namespace korvex
