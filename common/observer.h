// The observer types are the library's public vocabulary.
#pragma once
#include <string>

#include "korvex/korvex.h"

namespace korvex {

// Hands event to the observer; an answer other than Continue ends the run
// (RunCancelled).
void notify(const Observer& observer, const Event& event);

// printf-formatted Message (or Problem) to the observer.
void say(const Observer& observer, const char* format, ...) __attribute__((format(printf, 2, 3)));
void sayProblem(const Observer& observer, const char* format, ...) __attribute__((format(printf, 2, 3)));
void sayProgress(const Observer& observer, long long position, long long total);

// A file name as messages show it (korvex::printableName).
std::string shown(const char* name);

}  // namespace korvex
