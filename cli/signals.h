// The program's signal handling: an interrupted run removes its temporary files and ends by the
// signal; SIGXFSZ is ignored, so a write past the size limit fails like a full disk.
#pragma once

// Installs the program's signal handling, before a run starts. SIGINT,
// SIGTERM, SIGHUP and SIGQUIT remove the run's temporary files (the
// library's and the program's scratch files) and then end
// the process by that signal, as it would have without a handler (a shell
// shows status 128 + its number); one the program was started with ignored
// stays ignored. SIGXFSZ is ignored: a write past the file size limit then
// fails with EFBIG and is reported like a full disk.
void installSignalHandlers();
