// The observer types are the library's public vocabulary.
#pragma once
#include <string>

#include "korvex/korvex.h"

namespace korvex {

// Hands event to the observer; an answer other than Continue ends the run
// (RunCancelled).
void notify(const Observer& observer, const Event& event);

// printf-formatted report line (Message) or note of a kind to the observer.
void say(const Observer& observer, const char* format, ...) __attribute__((format(printf, 2, 3)));
void note(const Observer& observer, NoteKind kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
// An entry begins and ends: the program renders the lines.
void entryBegins(const Observer& observer, EntryAction action, const std::string& name, long long size,
                 long long before = 0, long long total = 0, const char* extra = "");
void entryEnds(const Observer& observer, EntryOutcome outcome, long long position = 0, const char* detail = "");
void sayProgress(const Observer& observer, long long position, long long total);

// A file name as messages show it (korvex::printableName).
std::string shown(const char* name);

}  // namespace korvex
