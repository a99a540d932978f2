// One run of the program for a command line, from the arguments to the exit status (run.cpp).
#pragma once

// One run of the archiver for the command line argv[0..argc-1]; returns the
// exit status: 0 when the run did its job, 1 when anything went wrong.
int run(int argc, char** argv);
