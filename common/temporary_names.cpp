// The temporaries' table: lock-free chunks of slots that runs claim, settle and release, and
// that a signal handler walks to remove what they hold.
#include "common/temporary_names.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace korvex {

namespace {

// A slot's state; a negative one is -(thread id) of the handler removing
// its name.
constexpr int kFree = 0, kMaking = 1, kHeld = 2, kRemoved = 3;

static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the table with atomics only");

// A name is kept in the slot, or when longer (a path below the directory)
// in memory the slot owns, allocated when it is claimed.
struct Slot {
  std::atomic<int> state{kFree};
  int directory = -1;
  const char* name = nullptr;  // short or path
  char* path = nullptr;        // owned, or null
  char short_[temporaryNameSize] = {};
};

// Fixed arrays linked into a list that only grows: a handler walks it
// without allocating or locking. Chunks are never freed.
constexpr int chunkSlots = 128;
struct Chunk {
  Slot slots[chunkSlots];
  std::atomic<Chunk*> next{nullptr};
};

Chunk firstChunk;  // constant-initialised: there before any constructor runs
std::atomic<bool> ending{false};

Slot& slotAt(int index) {
  Chunk* chunk = &firstChunk;
  for (; index >= chunkSlots; index -= chunkSlots) chunk = chunk->next.load();
  return chunk->slots[index];
}

int currentThread() { return static_cast<int>(syscall(SYS_gettid)); }

}  // namespace

SignalsBlocked::SignalsBlocked() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved_);
}

SignalsBlocked::~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

int claimTemporarySlot(int directory, const char* name) {
  if (ending.load()) return -1;
  const size_t length = std::strlen(name);
  std::unique_ptr<char[]> path;
  if (length >= temporaryNameSize) {
    path.reset(new char[length + 1]);
    std::memcpy(path.get(), name, length + 1);
  }
  int base = 0;
  for (Chunk* chunk = &firstChunk;; base += chunkSlots) {
    for (int i = 0; i < chunkSlots; ++i) {
      Slot& slot = chunk->slots[i];
      int expected = kFree;
      if (slot.state.load(std::memory_order_relaxed) != kFree || !slot.state.compare_exchange_strong(expected, kMaking))
        continue;
      slot.directory = directory;
      if (path) {
        slot.path = path.release();
        slot.name = slot.path;
      } else {
        std::memcpy(slot.short_, name, length + 1);
        slot.name = slot.short_;
      }
      // A handler that started before the claim waits for it; one that
      // started after has set ending first, and nothing is made.
      if (ending.load()) {
        delete[] std::exchange(slot.path, nullptr);
        slot.state.store(kFree);
        return -1;
      }
      return base + i;
    }
    Chunk* next = chunk->next.load();
    if (!next) {
      Chunk* made = new Chunk;
      if (chunk->next.compare_exchange_strong(next, made))
        next = made;
      else
        delete made;  // another thread added one first: next is it
    }
    chunk = next;
  }
}

void settleTemporarySlot(int index, bool made) {
  Slot& slot = slotAt(index);
  if (!made) delete[] std::exchange(slot.path, nullptr);
  slot.state.store(made ? kHeld : kFree);
}

void releaseTemporarySlot(int index) {
  Slot& slot = slotAt(index);
  // Taken before the slot is free: another thread may claim it at once.
  char* path = std::exchange(slot.path, nullptr);
  int expected = kHeld;
  if (slot.state.compare_exchange_strong(expected, kFree)) {
    delete[] path;
    return;
  }
  // A handler on another thread is removing it, through the directory's
  // descriptor: the caller closes that only when the handler is done.
  while (slot.state.load() != kRemoved) sched_yield();
}

void removeHeldTemporaries() {
  const int saved = errno;
  ending.store(true);
  const int self = -currentThread();
  for (Chunk* chunk = &firstChunk; chunk; chunk = chunk->next.load()) {
    for (Slot& slot : chunk->slots) {
      for (;;) {
        int state = slot.state.load();
        // Being made, or removed by another thread's handler: it ends soon
        // (the thread making it has signals blocked).
        if (state == kMaking || (state < 0 && state != self)) continue;
        if (state != kHeld) break;
        if (!slot.state.compare_exchange_strong(state, self)) continue;
        unlinkat(slot.directory, slot.name, 0);
        slot.state.store(kRemoved);
        break;
      }
    }
  }
  errno = saved;
}

}  // namespace korvex
