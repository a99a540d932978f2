#pragma once

// An unrecoverable condition: unwinds to the driver's top level, which prints
// the message (when there is one) and ends the run with exit status 1.
struct FatalError {
  const char* message;
};

[[noreturn]] void fatalError(const char* message = nullptr);
