/* The C interface from a C11 program: an archive created in memory from
 * memory and reader entries, listed, and one entry extracted into memory
 * and through a sink. Built in the tree and against the installed package
 * (tests/install). Prints what failed; the exit status is the count. */
#include <korvex/korvex_c.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Drives one archive through the library in a single main: entries are packed into a buffer, that
   buffer becomes an input, and listing, extraction and testing all read from it. The static
   callbacks stand in for a caller's own code, and each gets its state through the context pointer
   handed over with it. Checks add to this counter rather than stopping, so later steps run even
   after an earlier one failed. */
static int failures = 0;

/* The do/while(0) makes the macro one statement, so it can stand before an else. The condition is
   evaluated once, which matters because many checks wrap the very call they test. */
#define CHECK(condition)                                                      \
  do {                                                                        \
    if (!(condition)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                             \
    }                                                                         \
  } while (0)

struct text_reader {
  const char* text;
  size_t length, at;
};

/* Hands out the smaller of what is left and what was asked for, so a short count is normal and 0
   means the end. With length 10, at 8 and count 4 it copies 2 bytes, and the next call returns 0. */
static ptrdiff_t read_text(void* context, void* buffer, size_t count) {
  struct text_reader* r = context;
  size_t n = r->length - r->at < count ? r->length - r->at : count;
  memcpy(buffer, r->text + r->at, n);
  r->at += n;
  return (ptrdiff_t)n;
}

/* Serves as context both for the sink and for the progress observer. Must start zeroed, since
   length is the offset of the next write into bytes. */
struct collected {
  char name[64];
  char bytes[4096];
  size_t length;
  int verdict;
  int progress;
};

/* The entry's size is compared with the struct's own size, so an entry smaller than this header
   declares stops the run. A name over 63 characters is cut to fit. */
static int on_begin(void* context, const korvex_entry* entry) {
  struct collected* c = context;
  snprintf(c->name, sizeof c->name, "%s", entry->name);
  return entry->size >= sizeof(korvex_entry) ? KORVEX_CONTINUE : KORVEX_STOP;
}

/* Refuses a piece that would not fit whole, so length never passes 4096: at 4000, 96 more bytes
   are taken and 97 are not. */
static int on_write(void* context, const void* bytes, size_t count) {
  struct collected* c = context;
  if (c->length + count > sizeof c->bytes) return KORVEX_WRITE_FAILED;
  memcpy(c->bytes + c->length, bytes, count);
  c->length += count;
  return KORVEX_CONTINUE;
}

static int on_end(void* context, const korvex_entry* entry, int verdict) {
  (void)entry;
  ((struct collected*)context)->verdict = verdict;
  return KORVEX_CONTINUE;
}

static int stop_at_progress(void* context, const korvex_event* event) {
  (void)context;
  return event->kind == KORVEX_EVENT_PROGRESS ? KORVEX_STOP : KORVEX_CONTINUE;
}

static int count_progress(void* context, const korvex_event* event) {
  if (event->kind == KORVEX_EVENT_PROGRESS) ++((struct collected*)context)->progress;
  return KORVEX_CONTINUE;
}

int main(void) {
  static const char notes[] = "korvex from C: a line of text, and again a line of text, and again.\n";
  char table[2000];
  for (size_t i = 0; i < sizeof table; ++i) table[i] = (char)('a' + i % 7);
  struct text_reader reader = {notes, sizeof notes - 1, 0};

  CHECK(strncmp(korvex_version(), "korvex ", 7) == 0);
  CHECK(strstr(korvex_version(), KORVEX_VERSION_STRING) != NULL);

  korvex_entries* entries = korvex_entries_new();
  CHECK(korvex_entries_add_memory(entries, "table.txt", table, sizeof table) == KORVEX_OK);
  CHECK(korvex_entries_set_attributes(entries, 0600, 1700000000, 5) == KORVEX_OK);
  CHECK(korvex_entries_add_reader(entries, "dir/notes.txt", read_text, &reader, (long long)(sizeof notes - 1)) ==
        KORVEX_OK);
  korvex_options* options = korvex_options_new();
  CHECK(korvex_options_set_level(options, 2) == KORVEX_OK);
  CHECK(korvex_options_set_level(options, 9) == KORVEX_INVALID_ARGUMENT);
  struct collected heard = {0};
  CHECK(korvex_options_set_observer(options, count_progress, &heard) == KORVEX_OK);
  korvex_result* result = korvex_result_new();

  void* archive = NULL;
  size_t archive_size = 0;
  int status = korvex_create_to_memory(entries, &archive, &archive_size, options, result);
  CHECK(status == KORVEX_OK);
  CHECK(korvex_result_status(result) == KORVEX_OK);
  /* The size is tested before memcmp, so a short or absent buffer is never read. */
  CHECK(archive != NULL && archive_size > 8 && memcmp(archive, "korvex", 6) == 0);
  CHECK(heard.progress > 0);

  /* The archive buffer is freed only after this input is, so the input may point into it. */
  korvex_input* input = korvex_input_memory(archive, archive_size);
  korvex_list* list = NULL;
  CHECK(korvex_list_archive(input, &list, NULL, result) == KORVEX_OK);
  CHECK(korvex_list_count(list) == 2);
  CHECK(strcmp(korvex_list_name(list, 0), "table.txt") == 0);
  CHECK(korvex_list_size(list, 0) == (long long)sizeof table);
  CHECK(strcmp(korvex_list_name(list, 1), "dir/notes.txt") == 0);
  CHECK(korvex_list_kind(list, 1) == KORVEX_ENTRY_FILE);
  CHECK(korvex_list_name(list, 2) == NULL);
  korvex_list_free(list);

  void* bytes = NULL;
  size_t size = 0;
  CHECK(korvex_extract_entry_to_memory(input, "dir/notes.txt", &bytes, &size, NULL, result) == KORVEX_OK);
  CHECK(size == sizeof notes - 1 && bytes && memcmp(bytes, notes, size) == 0);
  korvex_free(bytes);

  struct collected got = {0};
  korvex_sink sink = {sizeof(korvex_sink), on_begin, on_write, on_end, &got};
  CHECK(korvex_extract_entry(input, "table.txt", &sink, NULL, result) == KORVEX_OK);
  CHECK(strcmp(got.name, "table.txt") == 0);
  CHECK(got.length == sizeof table && memcmp(got.bytes, table, sizeof table) == 0);
  CHECK(got.verdict == KORVEX_VERDICT_VERIFIED);
  CHECK(korvex_test_archive(input, NULL, result) == KORVEX_OK);

  /* What is not there, and how the reason reads. */
  CHECK(korvex_extract_entry_to_memory(input, "absent", &bytes, &size, NULL, result) == KORVEX_NOT_FOUND);
  /* The pointer still held the freed buffer's address before this call, so NULL shows that the
     failure reset it. */
  CHECK(bytes == NULL);
  char reason[64];
  size_t length = korvex_result_reason(result, reason, sizeof reason);
  CHECK(length == strlen("absent: not in the archive") && strcmp(reason, "absent: not in the archive") == 0);
  /* Room for 4 bytes gives "abs" and its terminator, while the return value stays the full length,
     26. */
  CHECK(korvex_result_reason(result, reason, 4) == length && strcmp(reason, "abs") == 0);
  CHECK(strcmp(korvex_status_name(KORVEX_NOT_FOUND), "not found") == 0);

  /* An observer that answers stop cancels the run, and nothing is handed out. */
  CHECK(korvex_options_set_observer(options, stop_at_progress, NULL) == KORVEX_OK);
  void* cancelled = NULL;
  /* Starts at 1 so that the 0 checked below must come from the call. */
  size_t cancelled_size = 1;
  CHECK(korvex_create_to_memory(entries, &cancelled, &cancelled_size, options, result) == KORVEX_CANCELLED);
  CHECK(cancelled == NULL && cancelled_size == 0);
  CHECK(korvex_extract_entry_to_memory(input, "table.txt", &bytes, &size, options, result) == KORVEX_CANCELLED);
  CHECK(bytes == NULL);

  korvex_input_free(input);
  /* 21 counts the characters without the terminator. */
  input = korvex_input_memory("not an archive at all", 21);
  CHECK(korvex_list_archive(input, &list, NULL, result) == KORVEX_NOT_AN_ARCHIVE);
  /* The list freed earlier left a stale pointer here, so NULL proves the failed call cleared it. */
  CHECK(list == NULL);
  korvex_input_free(input);

  korvex_free(archive);
  korvex_result_free(result);
  korvex_options_free(options);
  korvex_entries_free(entries);
  if (failures == 0) printf("the C interface creates, lists and extracts in memory\n");
  return failures;
}
