// The C interface: thin handles over the C++ calls. No exception leaves a
// call: each is caught here and turned into a status.
#include "korvex/korvex_c.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "korvex/korvex.h"

// The handles and calls carry the C header's names.
// NOLINTBEGIN(readability-identifier-naming)
struct korvex_options {
  // The observer inside these options stays unset; optionsOf fills it in on the copy a run takes.
  korvex::Options options;
  // A null observer means that no events are relayed; context goes back to the observer unchanged.
  korvex_observer_fn observer = nullptr;
  void* context = nullptr;
};

// The C status is kept beside the C++ result because KORVEX_INVALID_ARGUMENT has no counterpart in
// korvex::Status, so it could not be worked out from result alone.
struct korvex_result {
  korvex::Result result;
  // A new handle reads as a success until a call stores something in it.
  int status = KORVEX_OK;
};

struct korvex_entries {
  // Kept in the order added; korvex_entries_set_attributes relies on that to find the latest one.
  std::vector<korvex::EntrySource> entries;
  // The C readers, one per reader entry, where the C++ reader points.
  struct ReaderCall {
    korvex_read_fn read;
    void* context;
  };
  // Each record has its own allocation so that its address holds when this vector grows: the
  // entries keep plain pointers to these records. They live until the whole handle is freed.
  std::vector<std::unique_ptr<ReaderCall>> readers;
};

// For a caller's own reader, input points back at this very object, so the handle must stay where
// it was allocated and outlive any run that uses it.
struct korvex_input {
  korvex::ArchiveInput input;
  // The callbacks are filled in by korvex_input_reader alone; for a file or memory they stay null.
  korvex_read_fn read = nullptr;
  int (*seek)(void*, long long) = nullptr;
  long long (*size)(void*) = nullptr;
  void* context = nullptr;
};

// Owns the strings behind the names handed out by korvex_list_name.
struct korvex_list {
  std::vector<korvex::Entry> entries;
};
// NOLINTEND(readability-identifier-naming)

namespace {

using korvex::Reply;
using korvex::Status;

// There is no default label, so a compiler can warn when a new Status has no case here. The return
// after the switch turns a value outside the enum into a failure, not a success.
int statusOf(Status status) {
  switch (status) {
    case Status::Ok: return KORVEX_OK;
    case Status::Incomplete: return KORVEX_INCOMPLETE;
    case Status::NotAnArchive: return KORVEX_NOT_AN_ARCHIVE;
    case Status::Damaged: return KORVEX_DAMAGED;
    case Status::OutOfMemory: return KORVEX_OUT_OF_MEMORY;
    case Status::IoError: return KORVEX_IO_ERROR;
    case Status::Failed: return KORVEX_FAILED;
    case Status::NotFound: return KORVEX_NOT_FOUND;
    case Status::Cancelled: return KORVEX_CANCELLED;
    case Status::Unverified: return KORVEX_UNVERIFIED;
  }
  return KORVEX_FAILED;
}

// A C answer as the C++ side takes it; anything unknown stops the run.
Reply replyOf(int answer) {
  switch (answer) {
    case KORVEX_CONTINUE: return Reply::Continue;
    case KORVEX_WRITE_FAILED: return Reply::Failed;
    default: return Reply::Stop;
  }
}

// Kinds without a C counterpart are still delivered, as KORVEX_EVENT_OTHER, so the observer is
// called for them and its answer counts there too.
int eventKindOf(korvex::EventKind kind) {
  switch (kind) {
    case korvex::EventKind::Message: return KORVEX_EVENT_MESSAGE;
    case korvex::EventKind::Problem: return KORVEX_EVENT_PROBLEM;
    case korvex::EventKind::SystemError: return KORVEX_EVENT_SYSTEM_ERROR;
    case korvex::EventKind::ProgressBegin: return KORVEX_EVENT_PROGRESS_BEGIN;
    case korvex::EventKind::Progress: return KORVEX_EVENT_PROGRESS;
    case korvex::EventKind::ProgressEnd: return KORVEX_EVENT_PROGRESS_END;
    case korvex::EventKind::EntryBegin: return KORVEX_EVENT_ENTRY_BEGIN;
    // A note's text is a whole line, as a message's was.
    case korvex::EventKind::Note: return KORVEX_EVENT_MESSAGE;
    case korvex::EventKind::EntryEnd:
    case korvex::EventKind::Block: return KORVEX_EVENT_OTHER;
  }
  return KORVEX_EVENT_OTHER;
}

// The context here is the options handle that optionsOf put in, not the caller's own context,
// which is taken from the handle. The observer needs no null check because optionsOf installs this
// relay only when one is set.
Reply relayEvent(void* context, const korvex::Event& event) {
  const korvex_options& o = *static_cast<const korvex_options*>(context);
  // The C event lives on this stack frame, so the observer must copy what it wants to keep. A
  // missing text is passed as an empty string, which spares C code a null check.
  korvex_event e{sizeof(korvex_event), eventKindOf(event.kind), event.text ? event.text : "", event.position,
                 event.total};
  return replyOf(o.observer(o.context, &e));
}

// The options a run takes: the defaults for NULL; the observer relayed.
korvex::Options optionsOf(const korvex_options* o) {
  if (!o) return korvex::Options();
  korvex::Options options = o->options;
  // The handle itself becomes the relay's context, so it must stay alive until the run returns.
  // The cast only fits it into a void pointer; relayEvent reads it back as const.
  if (o->observer) options.observer = korvex::Observer{relayEvent, const_cast<korvex_options*>(o)};
  return options;
}

// Stores how the run ended and returns its status.
int finish(korvex_result* out, const korvex::Result& result) {
  // The status is worked out even when there is no result handle, since the return value is then
  // all the caller gets.
  int status = statusOf(result.status);
  if (out) {
    out->result = result;
    out->status = status;
  }
  return status;
}

// For endings that have no C++ result. The stored result is replaced whole, so a handle reused
// after a run with 3 problems reports 0 problems here and not the old count.
int finish(korvex_result* out, int status, const char* reason = "") {
  if (out) {
    out->result = korvex::Result();
    out->result.reason = reason;
    out->status = status;
  }
  return status;
}

// Runs body, which returns a status; no exception gets past.
template <typename Body>
int guarded(korvex_result* out, Body body) {
  // A null out is allowed: the status is still returned, and only the reason is lost. The
  // bad_alloc handler has to come before the catch-all to keep its own status.
  try {
    return body();
  } catch (std::bad_alloc&) {
    return finish(out, KORVEX_OUT_OF_MEMORY, "Out of memory");
  } catch (...) {
    return finish(out, KORVEX_FAILED, "unexpected failure");
  }
}

// The counterpart of guarded for calls that return a new handle: they have no status to give, so a
// null pointer is the sign of failure.
template <typename T, typename Make>
T* made(Make make) {
  try {
    return make();
  } catch (...) {
    return nullptr;
  }
}

// For argument checks made before guarded is entered; what becomes the reason text of the result,
// if there is one.
int invalid(korvex_result* out, const char* what) { return finish(out, KORVEX_INVALID_ARGUMENT, what); }

// The context is the ReaderCall held by korvex_entries; the C callback gets the context stored in
// it, and its answer is passed back as it is.
ptrdiff_t readThrough(void* context, void* buffer, size_t count) {
  const auto& call = *static_cast<const korvex_entries::ReaderCall*>(context);
  return call.read(call.context, buffer, count);
}

// The three input relays get the korvex_input itself as context and pass on the caller's context
// from it. korvex_input_reader has refused null callbacks before any of them can be reached.
ptrdiff_t inputRead(void* context, void* buffer, size_t count) {
  const korvex_input& in = *static_cast<const korvex_input*>(context);
  return in.read(in.context, buffer, count);
}
int inputSeek(void* context, long long offset) {
  const korvex_input& in = *static_cast<const korvex_input*>(context);
  return in.seek ? in.seek(in.context, offset) : -1;
}
long long inputSize(void* context) {
  const korvex_input& in = *static_cast<const korvex_input*>(context);
  return in.size(in.context);
}

// Pairs the C callback with its context, because the C++ writer carries a single pointer.
struct CWriter {
  korvex_write_fn write;
  void* context;
};

// Going through replyOf keeps a failed write apart from a stop: KORVEX_WRITE_FAILED becomes
// Reply::Failed, while an unknown answer becomes Reply::Stop.
Reply writeThrough(void* context, const void* bytes, size_t count) {
  const CWriter& w = *static_cast<const CWriter*>(context);
  return replyOf(w.write(w.context, bytes, count));
}

int kindOf(korvex::EntryKind kind) {
  switch (kind) {
    case korvex::EntryKind::File: return KORVEX_ENTRY_FILE;
    case korvex::EntryKind::Directory: return KORVEX_ENTRY_DIRECTORY;
    case korvex::EntryKind::Link: return KORVEX_ENTRY_LINK;
  }
  return KORVEX_ENTRY_FILE;
}

// The name and target pointers are borrowed from e, so the C entry is good only as long as e is.
// For the sink callbacks that means for the length of the call.
korvex_entry entryOf(const korvex::Entry& e) {
  // Zeroed first, so that a field not set below reads as zero and not as stack garbage.
  korvex_entry c{};
  c.size = sizeof(korvex_entry);
  c.name = e.name.c_str();
  c.bytes = e.size;
  c.kind = kindOf(e.kind);
  c.target = e.target.c_str();
  c.has_attributes = e.hasAttributes ? 1 : 0;
  c.mode = e.mode;
  c.seconds = e.seconds;
  c.nanoseconds = e.nanoseconds;
  return c;
}

// A verdict outside the enum counts as damaged, so it can't pass for verified.
int verdictOf(korvex::EntryVerdict verdict) {
  switch (verdict) {
    case korvex::EntryVerdict::Verified: return KORVEX_VERDICT_VERIFIED;
    case korvex::EntryVerdict::Unverified: return KORVEX_VERDICT_UNVERIFIED;
    case korvex::EntryVerdict::Damaged: return KORVEX_VERDICT_DAMAGED;
  }
  return KORVEX_VERDICT_DAMAGED;
}

// The fields of a caller's sink that its size says it has.
korvex_sink sinkFields(const korvex_sink* given) {
  korvex_sink s{};
  // Takes the smaller of the two sizes. A caller whose struct ends after 16 bytes gets 16 bytes
  // copied and the remaining callbacks stay null; a caller with a larger struct has its extra tail
  // ignored. The size must already be known to cover the size field itself, which both callers
  // check.
  std::memcpy(&s, given, given->size < sizeof s ? given->size : sizeof s);
  return s;
}

// A C++ sink that calls the C one.
korvex::Sink sinkOf(const korvex_sink* c) {
  korvex::Sink sink;
  // Only the address is kept, so c must outlive the run; the callers pass a local copy that lasts
  // until the extraction returns.
  sink.context = const_cast<korvex_sink*>(c);
  // A callback the caller left null stays unset in the C++ sink too, so the lambdas below never
  // call through a null pointer.
  if (c->begin)
    sink.begin = [](void* context, const korvex::Entry& e) {
      const korvex_sink& s = *static_cast<const korvex_sink*>(context);
      korvex_entry entry = entryOf(e);
      return replyOf(s.begin(s.context, &entry));
    };
  if (c->write)
    sink.write = [](void* context, const void* bytes, size_t count) {
      const korvex_sink& s = *static_cast<const korvex_sink*>(context);
      return replyOf(s.write(s.context, bytes, count));
    };
  if (c->end)
    sink.end = [](void* context, const korvex::Entry& e, korvex::EntryVerdict verdict) {
      const korvex_sink& s = *static_cast<const korvex_sink*>(context);
      korvex_entry entry = entryOf(e);
      return replyOf(s.end(s.context, &entry, verdictOf(verdict)));
    };
  return sink;
}

// Copies bytes into memory the caller frees with korvex_free.
void* handedOut(const std::string& bytes) {
  // malloc(0) may return null, which would look like a failure. Asking for one byte gives empty
  // content a real pointer with size 0, and it is freed like any other.
  void* memory = std::malloc(bytes.empty() ? 1 : bytes.size());
  // Every caller runs inside guarded, which turns this into KORVEX_OUT_OF_MEMORY.
  if (!memory) throw std::bad_alloc();
  if (!bytes.empty()) std::memcpy(memory, bytes.data(), bytes.size());
  return memory;
}

}  // namespace

extern "C" {
// NOLINTBEGIN(readability-identifier-naming)

const char* korvex_version(void) { return korvex::version(); }

void korvex_remove_temporary_files(void) { korvex::removeTemporaryFiles(); }

// The names are static strings, so the caller must not free them.
const char* korvex_status_name(int status) {
  static const char* const names[] = {
      "ok",     "incomplete", "not an archive", "damaged",    "out of memory",   "I/O error",
      "failed", "not found",  "cancelled",      "unverified", "invalid argument"};
  // The status is used as an index, so the table must follow the numbering of the C constants from
  // 0 up to KORVEX_INVALID_ARGUMENT. A new status needs its name at the same position. A status of
  // -1 gives "unknown status".
  return status >= 0 && status <= KORVEX_INVALID_ARGUMENT ? names[status] : "unknown status";
}

// Matches the malloc in handedOut; handles have their own free calls because they come from new.
// Null is allowed.
void korvex_free(void* memory) { std::free(memory); }

korvex_options* korvex_options_new(void) {
  return made<korvex_options>([] { return new korvex_options(); });
}
void korvex_options_free(korvex_options* options) { delete options; }

int korvex_options_set_level(korvex_options* options, int level) {
  // A level outside 0 to 8 is refused and leaves the earlier one in place.
  if (!options || level < 0 || level > 8) return KORVEX_INVALID_ARGUMENT;
  options->options.level = level;
  return KORVEX_OK;
}

// A null observer is accepted and switches the events off again.
int korvex_options_set_observer(korvex_options* options, korvex_observer_fn observer, void* context) {
  if (!options) return KORVEX_INVALID_ARGUMENT;
  options->observer = observer;
  options->context = context;
  return KORVEX_OK;
}

korvex_result* korvex_result_new(void) {
  return made<korvex_result>([] { return new korvex_result(); });
}
void korvex_result_free(korvex_result* result) { delete result; }
// A null handle answers KORVEX_INVALID_ARGUMENT, so it isn't mistaken for a success.
int korvex_result_status(const korvex_result* result) { return result ? result->status : KORVEX_INVALID_ARGUMENT; }

// Returns the full length without the terminator, whatever fits. For "no archive" and a size of 5,
// the buffer gets "no a" and a terminator, and the call returns 10. A return of size or more
// therefore means the text was cut; a null buffer just asks for the length.
size_t korvex_result_reason(const korvex_result* result, char* buffer, size_t size) {
  const std::string empty;
  const std::string& reason = result ? result->result.reason : empty;
  if (buffer && size > 0) {
    // One byte is held back for the terminator. The subtraction can't wrap because size is above
    // zero here.
    size_t n = reason.size() < size - 1 ? reason.size() : size - 1;
    std::memcpy(buffer, reason.data(), n);
    buffer[n] = '\0';
  }
  return reason.size();
}

int korvex_result_problems(const korvex_result* result) { return result ? result->result.problems : 0; }
int korvex_result_unverified(const korvex_result* result) { return result && result->result.unverified ? 1 : 0; }

korvex_entries* korvex_entries_new(void) {
  return made<korvex_entries>([] { return new korvex_entries(); });
}
void korvex_entries_free(korvex_entries* entries) { delete entries; }

int korvex_entries_add_path(korvex_entries* entries, const char* name, const char* path) {
  if (!entries || !name || !path) return KORVEX_INVALID_ARGUMENT;
  // There is no result handle to fill, so an exception shows only in the returned status.
  return guarded(nullptr, [&] {
    entries->entries.push_back(korvex::EntrySource::fromPath(name, path));
    return KORVEX_OK;
  });
}

int korvex_entries_add_memory(korvex_entries* entries, const char* name, const void* data, size_t size) {
  // Null data is accepted with size 0, which adds an empty entry.
  if (!entries || !name || (!data && size > 0)) return KORVEX_INVALID_ARGUMENT;
  return guarded(nullptr, [&] {
    entries->entries.push_back(korvex::EntrySource::fromMemory(name, data, size));
    return KORVEX_OK;
  });
}

int korvex_entries_add_reader(korvex_entries* entries, const char* name, korvex_read_fn read, void* context,
                              long long size) {
  if (!entries || !name || !read || size < 0) return KORVEX_INVALID_ARGUMENT;
  return guarded(nullptr, [&] {
    // The record goes in first because the reader made next points to it. Both callbacks and
    // context are reached through that record later, during the create call, so the caller's
    // context must still be valid then.
    entries->readers.push_back(std::make_unique<korvex_entries::ReaderCall>(korvex_entries::ReaderCall{read, context}));
    entries->entries.push_back(
        korvex::EntrySource::fromReader(name, korvex::Reader{readThrough, entries->readers.back().get()}, size));
    return KORVEX_OK;
  });
}

int korvex_entries_set_attributes(korvex_entries* entries, unsigned mode, long long seconds, int nanoseconds) {
  // The attributes go to the entry added last, so this belongs right after its add call; with no
  // entry yet there is nothing to set. The nanoseconds must stay below one full second.
  if (!entries || entries->entries.empty() || nanoseconds < 0 || nanoseconds > 999999999)
    return KORVEX_INVALID_ARGUMENT;
  korvex::EntrySource& last = entries->entries.back();
  last.hasAttributes = true;
  last.attributes.mode = mode;
  last.attributes.seconds = seconds;
  last.attributes.nanoseconds = nanoseconds;
  return KORVEX_OK;
}

int korvex_create_file(const char* path, const korvex_entries* entries, const korvex_options* options,
                       korvex_result* result) {
  if (!path || !entries) return invalid(result, "no archive name or no entries");
  return guarded(result, [&] {
    return finish(result, korvex::createArchive(korvex::ArchiveOutput(path), entries->entries, optionsOf(options)));
  });
}

int korvex_create_to_memory(const korvex_entries* entries, void** archive, size_t* size, const korvex_options* options,
                            korvex_result* result) {
  // The outputs are cleared before the checks, so every failure leaves null and 0 and the caller
  // can pass the pointer to korvex_free in any case.
  if (archive) *archive = nullptr;
  if (size) *size = 0;
  if (!entries || !archive || !size) return invalid(result, "no entries, or nowhere to put the archive");
  return guarded(result, [&] {
    std::string bytes;
    korvex::Result r =
        korvex::createArchive(korvex::ArchiveOutput::toMemory(&bytes), entries->entries, optionsOf(options));
    // An incomplete archive is still handed over, and the status tells the caller that it is one.
    // Other statuses leave the outputs cleared.
    if (r.status == Status::Ok || r.status == Status::Incomplete) {
      *archive = handedOut(bytes);
      *size = bytes.size();
    }
    return finish(result, r);
  });
}

int korvex_create_to_writer(korvex_write_fn write, void* context, const korvex_entries* entries,
                            const korvex_options* options, korvex_result* result) {
  if (!write || !entries) return invalid(result, "no write callback or no entries");
  return guarded(result, [&] {
    // Lives on the stack, which is long enough because createArchive has returned before this body
    // ends.
    CWriter writer{write, context};
    return finish(result, korvex::createArchive(korvex::ArchiveOutput::toWriter(writeThrough, &writer),
                                                entries->entries, optionsOf(options)));
  });
}

korvex_input* korvex_input_file(const char* path) {
  // Refused arguments and failed allocations look the same to the caller: a null handle without a
  // reason.
  if (!path) return nullptr;
  return made<korvex_input>([&] {
    auto* in = new korvex_input();
    in->input = korvex::ArchiveInput(path);
    return in;
  });
}

korvex_input* korvex_input_memory(const void* data, size_t size) {
  if (!data && size > 0) return nullptr;
  return made<korvex_input>([&] {
    auto* in = new korvex_input();
    in->input = korvex::ArchiveInput::fromMemory(data, size);
    return in;
  });
}

korvex_input* korvex_input_reader(korvex_read_fn read, int (*seek)(void* context, long long offset),
                                  long long (*size)(void* context), void* context) {
  if (!read || !seek || !size) return nullptr;
  return made<korvex_input>([&] {
    auto* in = new korvex_input();
    in->read = read;
    in->seek = seek;
    in->size = size;
    in->context = context;
    // The handle's own address is the context of the relays, which is why the callbacks are stored
    // in it first. The handle is passed out as it is and never copied.
    in->input = korvex::ArchiveInput::fromReader(korvex::SeekableReader{inputRead, inputSeek, inputSize, in});
    return in;
  });
}

void korvex_input_free(korvex_input* input) { delete input; }

int korvex_list_archive(const korvex_input* input, korvex_list** list, const korvex_options* options,
                        korvex_result* result) {
  // Cleared first, so a failed call can't leave an old pointer that the caller would free twice.
  if (list) *list = nullptr;
  if (!input || !list) return invalid(result, "no archive or nowhere to put the list");
  return guarded(result, [&] {
    // Holds the list until the outcome is known; on an exception or a failing status it is freed
    // here.
    std::unique_ptr<korvex_list> entries(new korvex_list());
    korvex::Result r = korvex::listArchive(input->input, entries->entries, nullptr, optionsOf(options));
    // An unverified list is still given out, so the caller must look at the status and not only at
    // the pointer.
    if (r.status == Status::Ok || r.status == Status::Unverified) *list = entries.release();
    return finish(result, r);
  });
}

void korvex_list_free(korvex_list* list) { delete list; }
size_t korvex_list_count(const korvex_list* list) { return list ? list->entries.size() : 0; }

// The pointer belongs to the list and ends with korvex_list_free. An index past the end gives
// null.
const char* korvex_list_name(const korvex_list* list, size_t i) {
  return list && i < list->entries.size() ? list->entries[i].name.c_str() : nullptr;
}
// Returns -1 for a null list or an index past the end, which keeps that apart from an entry of
// size 0.
long long korvex_list_size(const korvex_list* list, size_t i) {
  return list && i < list->entries.size() ? list->entries[i].size : -1;
}
int korvex_list_kind(const korvex_list* list, size_t i) {
  return list && i < list->entries.size() ? kindOf(list->entries[i].kind) : -1;
}

int korvex_extract_to_directory(const korvex_input* input, const char* directory, const korvex_options* options,
                                korvex_result* result) {
  if (!input) return invalid(result, "no archive");
  return guarded(result, [&] {
    // A null directory is not refused but passed on as an empty one.
    return finish(result, korvex::extractArchive(input->input, directory ? directory : "", optionsOf(options)));
  });
}

int korvex_extract_to_sink(const korvex_input* input, const korvex_sink* sink, const korvex_options* options,
                           korvex_result* result) {
  // A size too small to hold the size field itself can't describe a sink; this catches a zeroed
  // struct whose size was never set.
  if (!input || !sink || sink->size < sizeof(size_t)) return invalid(result, "no archive or no sink");
  return guarded(result, [&] {
    // The copy is made once before the run, so the run uses these callbacks even if the caller's
    // struct changes meanwhile.
    const korvex_sink fields = sinkFields(sink);
    return finish(result, korvex::extractArchive(input->input, sinkOf(&fields), optionsOf(options)));
  });
}

int korvex_extract_entry(const korvex_input* input, const char* name, const korvex_sink* sink,
                         const korvex_options* options, korvex_result* result) {
  if (!input || !name || !sink || sink->size < sizeof(size_t)) return invalid(result, "no archive, name or sink");
  return guarded(result, [&] {
    const korvex_sink fields = sinkFields(sink);
    return finish(result, korvex::extractEntry(input->input, name, sinkOf(&fields), optionsOf(options)));
  });
}

int korvex_extract_entry_to_memory(const korvex_input* input, const char* name, void** bytes, size_t* size,
                                   const korvex_options* options, korvex_result* result) {
  if (bytes) *bytes = nullptr;
  if (size) *size = 0;
  if (!input || !name || !bytes || !size) return invalid(result, "no archive, name or place for the bytes");
  return guarded(result, [&] {
    std::string content;
    // Only write is set, since the entry's bytes are all that is wanted. They gather in content
    // and are copied out once the status is known, so a failed run hands over no partial bytes.
    korvex::Sink sink;
    sink.context = &content;
    sink.write = [](void* context, const void* p, size_t n) {
      static_cast<std::string*>(context)->append(static_cast<const char*>(p), n);
      return Reply::Continue;
    };
    korvex::Result r = korvex::extractEntry(input->input, name, sink, optionsOf(options));
    // Unverified bytes are handed out as well, with the status as the only warning. A damaged
    // entry leaves null and 0.
    if (r.status == Status::Ok || r.status == Status::Unverified) {
      *bytes = handedOut(content);
      *size = content.size();
    }
    return finish(result, r);
  });
}

int korvex_test_archive(const korvex_input* input, const korvex_options* options, korvex_result* result) {
  if (!input) return invalid(result, "no archive");
  return guarded(result, [&] {
    // Filled by the test and then dropped: the C caller gets the overall result, not one per
    // entry.
    std::vector<korvex::TestedEntry> tested;
    return finish(result, korvex::testArchive(input->input, tested, optionsOf(options)));
  });
}

// NOLINTEND(readability-identifier-naming)
}  // extern "C"
