/* korvex from C (and from anything that calls C: Python's ctypes, Rust's
 * FFI). The same library as the C++ interface in korvex.h, with the same
 * promises: every call runs a session of its own, so calls may run at the
 * same time in several threads; nothing is printed.
 *
 * Conventions:
 * - Every call that runs returns an int status, KORVEX_OK or another
 *   KORVEX_ value below; it never throws, never exits.
 * - Handles (korvex_options, korvex_entries, korvex_input, korvex_result,
 *   korvex_list) are opaque: made by a _new call, given back to its _free
 *   call. Passing NULL for an optional handle means the defaults.
 * - Memory passed in stays the caller's; memory the library hands out
 *   (korvex_create_to_memory, korvex_extract_entry_to_memory) is freed with
 *   korvex_free.
 * - Structs the library hands to callbacks begin with their size, so that
 *   fields can be added at the end; a struct the caller fills in (the sink)
 *   is given with its size set to sizeof, for the same reason.
 * - Text is NUL-terminated UTF-8 (names as stored: any bytes but NUL).
 */
#ifndef KORVEX_KORVEX_C_H
#define KORVEX_KORVEX_C_H

#include <stddef.h>
#include <stdint.h>

#include "korvex/version.h"

#if defined(KORVEX_BUILDING_SHARED)
#define KORVEX_C_API __attribute__((visibility("default")))
#else
#define KORVEX_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif
/* C names, in C's style. NOLINTBEGIN(readability-identifier-naming) */

/* ---- Statuses (how a run ended) ---- */
#define KORVEX_OK 0
#define KORVEX_INCOMPLETE 1     /* finished, but something asked for was not done */
#define KORVEX_NOT_AN_ARCHIVE 2 /* not a korvex archive, or its header is corrupted */
#define KORVEX_DAMAGED 3        /* the archive is damaged */
#define KORVEX_OUT_OF_MEMORY 4
#define KORVEX_IO_ERROR 5          /* a system call, reader or sink failed: the reason says which */
#define KORVEX_FAILED 6            /* another error: the reason says what */
#define KORVEX_NOT_FOUND 7         /* the entry asked for is not in the archive */
#define KORVEX_CANCELLED 8         /* a callback answered KORVEX_STOP */
#define KORVEX_UNVERIFIED 9        /* finished, but the archive has no checksums */
#define KORVEX_INVALID_ARGUMENT 10 /* a required pointer was NULL, or a value out of range */

/* ---- What callbacks answer ---- */
#define KORVEX_CONTINUE 0
#define KORVEX_STOP 1         /* end the run: it ends KORVEX_CANCELLED, leaving nothing behind */
#define KORVEX_WRITE_FAILED 2 /* from a write: the run ends KORVEX_IO_ERROR naming it (errno, when set, says why) */

/* ---- Entry kinds and verdicts ---- */
#define KORVEX_ENTRY_FILE 0
#define KORVEX_ENTRY_DIRECTORY 1
#define KORVEX_ENTRY_LINK 2

#define KORVEX_VERDICT_VERIFIED 0   /* the entry matches the archive's checksum */
#define KORVEX_VERDICT_UNVERIFIED 1 /* decoded without a fault; the archive has no checksums */
#define KORVEX_VERDICT_DAMAGED 2    /* it does not match, or the stream broke in it: discard it */

/* "korvex " and the library's version; static text. */
KORVEX_C_API const char* korvex_version(void);

/* A short English name of status ("ok", "damaged", ...); static text. */
KORVEX_C_API const char* korvex_status_name(int status);

/* Frees memory the library allocated for the caller; NULL is ignored.
 *   memory: what korvex_create_to_memory or korvex_extract_entry_to_memory gave. */
KORVEX_C_API void korvex_free(void* memory);

/* ---- Events (what a run reports) ---- */
#define KORVEX_EVENT_MESSAGE 0        /* report lines, notes, results, with line breaks */
#define KORVEX_EVENT_PROBLEM 1        /* something asked for and not done */
#define KORVEX_EVENT_SYSTEM_ERROR 2   /* "name: reason" of a failed system call */
#define KORVEX_EVENT_PROGRESS_BEGIN 3 /* text is the label */
#define KORVEX_EVENT_PROGRESS 4       /* position of total bytes */
#define KORVEX_EVENT_PROGRESS_END 5
#define KORVEX_EVENT_ENTRY_BEGIN 6 /* text is the entry's name */
#define KORVEX_EVENT_OTHER 7       /* a kind this header does not know yet */

typedef struct korvex_event {
  size_t size;      /* sizeof the struct the library filled in */
  int kind;         /* KORVEX_EVENT_ */
  const char* text; /* valid during the callback only */
  long long position;
  long long total;
} korvex_event;

/* Answers KORVEX_CONTINUE or KORVEX_STOP. */
typedef int (*korvex_observer_fn)(void* context, const korvex_event* event);

/* ---- Options ---- */
typedef struct korvex_options korvex_options;

/* New options with the defaults (level 5, no observer); NULL when out of memory. */
KORVEX_C_API korvex_options* korvex_options_new(void);
/*   options: from korvex_options_new, or NULL. */
KORVEX_C_API void korvex_options_free(korvex_options* options);
/* Sets the level archives are created at.
 *   options: the options to change.
 *   level: 0 to 8.
 * Returns KORVEX_OK or KORVEX_INVALID_ARGUMENT. */
KORVEX_C_API int korvex_options_set_level(korvex_options* options, int level);
/* Sets the observer that hears every event of a run.
 *   options: the options to change.
 *   observer: called for each event; NULL drops them.
 *   context: handed to observer as it is. */
KORVEX_C_API int korvex_options_set_observer(korvex_options* options, korvex_observer_fn observer, void* context);

/* ---- Results ---- */
typedef struct korvex_result korvex_result;

/* A result to pass to the calls below, which fill it in; NULL when out of memory. */
KORVEX_C_API korvex_result* korvex_result_new(void);
/*   result: from korvex_result_new, or NULL. */
KORVEX_C_API void korvex_result_free(korvex_result* result);
/* The status of the last run that filled in result. */
KORVEX_C_API int korvex_result_status(const korvex_result* result);
/* Copies the reason ("name: what happened", no line break; empty when the
 * run went well) into buffer, cut to fit and NUL-terminated.
 *   result: the run's result.
 *   buffer: where the text goes; may be NULL when size is 0.
 *   size: bytes at buffer.
 * Returns the reason's length, as snprintf does: a larger buffer is needed
 * when it is size or more. */
KORVEX_C_API size_t korvex_result_reason(const korvex_result* result, char* buffer, size_t size);
/* Things a run did not do (files left out, entries not written). */
KORVEX_C_API int korvex_result_problems(const korvex_result* result);
/* Set when the archive read has no checksums, whatever the status. */
KORVEX_C_API int korvex_result_unverified(const korvex_result* result);

/* ---- Entries to archive ---- */
typedef struct korvex_entries korvex_entries;

/* Reads up to count bytes into buffer; returns how many, 0 at the end, -1 on an error. */
typedef ptrdiff_t (*korvex_read_fn)(void* context, void* buffer, size_t count);
/* Takes count bytes; answers KORVEX_CONTINUE, KORVEX_STOP or KORVEX_WRITE_FAILED. */
typedef int (*korvex_write_fn)(void* context, const void* bytes, size_t count);

/* An empty list of entries; NULL when out of memory. */
KORVEX_C_API korvex_entries* korvex_entries_new(void);
/*   entries: from korvex_entries_new, or NULL. */
KORVEX_C_API void korvex_entries_free(korvex_entries* entries);
/* Adds the file at path, stored as name, with its own times and mode.
 *   entries: the list.  name: the stored name ('/' separators).  path: the file. */
KORVEX_C_API int korvex_entries_add_path(korvex_entries* entries, const char* name, const char* path);
/* Adds size bytes at data, stored as name; data must stay valid until the
 * list is freed or the create call returned.
 *   entries: the list.  name: the stored name.  data, size: the content. */
KORVEX_C_API int korvex_entries_add_memory(korvex_entries* entries, const char* name, const void* data, size_t size);
/* Adds exactly size bytes that read gives, stored as name; more or fewer
 * end the run with KORVEX_IO_ERROR naming the entry.
 *   entries: the list.  name: the stored name.
 *   read, context: the reader (context is handed to read).  size: its length. */
KORVEX_C_API int korvex_entries_add_reader(korvex_entries* entries, const char* name, korvex_read_fn read,
                                           void* context, long long size);
/* Gives the entry added last its stored times and mode.
 *   entries: the list.  mode: permission bits.
 *   seconds, nanoseconds: its modification time since 1970. */
KORVEX_C_API int korvex_entries_set_attributes(korvex_entries* entries, unsigned mode, long long seconds,
                                               int nanoseconds);

/* Creates the archive file path from entries (under a temporary name, put
 * in place when whole; a failed or cancelled run keeps what was there).
 *   path: the archive's file name.  entries: what to store.
 *   options: or NULL.  result: filled in, or NULL. */
KORVEX_C_API int korvex_create_file(const char* path, const korvex_entries* entries, const korvex_options* options,
                                    korvex_result* result);
/* Creates the archive in memory. On KORVEX_OK (or KORVEX_INCOMPLETE)
 * *archive holds *size bytes, to be freed with korvex_free; otherwise
 * *archive is NULL.
 *   entries: what to store.  archive, size: receive the archive.
 *   options: or NULL.  result: filled in, or NULL. */
KORVEX_C_API int korvex_create_to_memory(const korvex_entries* entries, void** archive, size_t* size,
                                         const korvex_options* options, korvex_result* result);
/* Creates the archive through write, in order; what a run that failed
 * wrote is no archive.
 *   write, context: the writer.  entries: what to store.
 *   options: or NULL.  result: filled in, or NULL. */
KORVEX_C_API int korvex_create_to_writer(korvex_write_fn write, void* context, const korvex_entries* entries,
                                         const korvex_options* options, korvex_result* result);

/* ---- Archives to read ---- */
typedef struct korvex_input korvex_input;

/* The archive file path; NULL when out of memory. */
KORVEX_C_API korvex_input* korvex_input_file(const char* path);
/* size bytes at data, which must stay valid while the input is used. */
KORVEX_C_API korvex_input* korvex_input_memory(const void* data, size_t size);
/* An archive read through callbacks.
 *   read: as above.  seek(context, offset): to offset from the start, 0 or -1.
 *   size(context): the archive's length, or -1.  context: handed to each. */
KORVEX_C_API korvex_input* korvex_input_reader(korvex_read_fn read, int (*seek)(void* context, long long offset),
                                               long long (*size)(void* context), void* context);
/*   input: from a korvex_input_ call, or NULL. */
KORVEX_C_API void korvex_input_free(korvex_input* input);

/* ---- Listing ---- */
typedef struct korvex_list korvex_list;

/* Lists the archive: files in stored order, then directories and links.
 *   input: the archive.  list: receives a new list (free it with
 *   korvex_list_free), NULL when the run failed.
 *   options: or NULL.  result: filled in, or NULL. */
KORVEX_C_API int korvex_list_archive(const korvex_input* input, korvex_list** list, const korvex_options* options,
                                     korvex_result* result);
KORVEX_C_API void korvex_list_free(korvex_list* list);
/* The number of entries. */
KORVEX_C_API size_t korvex_list_count(const korvex_list* list);
/* Entry i's stored name, valid while the list lives; NULL past the end. */
KORVEX_C_API const char* korvex_list_name(const korvex_list* list, size_t i);
/* Entry i's size in bytes (0 for a directory or a link); -1 past the end. */
KORVEX_C_API long long korvex_list_size(const korvex_list* list, size_t i);
/* Entry i's kind (KORVEX_ENTRY_FILE, KORVEX_ENTRY_DIRECTORY, KORVEX_ENTRY_LINK); -1 past the end. */
KORVEX_C_API int korvex_list_kind(const korvex_list* list, size_t i);

/* ---- Extracting ---- */

/* An entry as a sink hears of it; valid during the callback only. */
typedef struct korvex_entry {
  size_t size;        /* sizeof the struct the library filled in */
  const char* name;   /* as stored */
  long long bytes;    /* its size (0 for a directory or a link) */
  int kind;           /* KORVEX_ENTRY_FILE, KORVEX_ENTRY_DIRECTORY, KORVEX_ENTRY_LINK */
  const char* target; /* a link's target, else "" */
  int has_attributes; /* the archive records the next three */
  unsigned mode;
  long long seconds;
  int nanoseconds;
} korvex_entry;

/* Receives entries: begin with the metadata, write with the bytes in
 * order, end with the verdict (KORVEX_VERDICT_VERIFIED,
 * KORVEX_VERDICT_UNVERIFIED, KORVEX_VERDICT_DAMAGED). Any callback may be NULL; each answers KORVEX_CONTINUE,
 * KORVEX_STOP or (write) KORVEX_WRITE_FAILED. Set size to
 * sizeof(korvex_sink). */
typedef struct korvex_sink {
  size_t size;
  int (*begin)(void* context, const korvex_entry* entry);
  korvex_write_fn write;
  int (*end)(void* context, const korvex_entry* entry, int verdict);
  void* context;
} korvex_sink;

/* Extracts every entry into directory (NULL or "": the archive's own
 * directory, or the current one for an archive that is no file).
 *   input: the archive.  directory: where to.
 *   options: or NULL.  result: filled in, or NULL. */
KORVEX_C_API int korvex_extract_to_directory(const korvex_input* input, const char* directory,
                                             const korvex_options* options, korvex_result* result);
/* Hands every entry to sink.
 *   input: the archive.  sink: the callbacks.
 *   options: or NULL.  result: filled in, or NULL. */
KORVEX_C_API int korvex_extract_to_sink(const korvex_input* input, const korvex_sink* sink,
                                        const korvex_options* options, korvex_result* result);
/* Hands the entry stored as name to sink, decoding no further than needed
 * when the archive carries checksums.
 *   input: the archive.  name: the stored name.  sink: the callbacks.
 *   options: or NULL.  result: filled in, or NULL. */
KORVEX_C_API int korvex_extract_entry(const korvex_input* input, const char* name, const korvex_sink* sink,
                                      const korvex_options* options, korvex_result* result);
/* The entry stored as name, in memory. On KORVEX_OK (or KORVEX_UNVERIFIED)
 * *bytes holds *size bytes, to be freed with korvex_free; otherwise *bytes
 * is NULL.
 *   input: the archive.  name: the stored name.  bytes, size: receive it.
 *   options: or NULL.  result: filled in, or NULL. */
KORVEX_C_API int korvex_extract_entry_to_memory(const korvex_input* input, const char* name, void** bytes, size_t* size,
                                                const korvex_options* options, korvex_result* result);
/* Decodes every entry and writes nothing; KORVEX_OK when all are sound.
 *   input: the archive.  options: or NULL.  result: filled in, or NULL. */
KORVEX_C_API int korvex_test_archive(const korvex_input* input, const korvex_options* options, korvex_result* result);

/* Removes the temporary files of every call in progress in this process and
 * makes the calls still running fail; async-signal-safe, for a handler of
 * SIGINT, SIGTERM and the like that then ends the process (see
 * korvex::removeTemporaryFiles in korvex.h). */
KORVEX_C_API void korvex_remove_temporary_files(void);

/* NOLINTEND(readability-identifier-naming) */
#ifdef __cplusplus
}
#endif

#endif /* KORVEX_KORVEX_C_H */
