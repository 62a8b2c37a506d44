// Opening the trace's file: only once the run's own files are open, and compared with them on
// what the kernel opened, so that a trace never takes the place of one of them.
#pragma once

// The files of the run that a trace must not be: the image, the port (-1: none) and standard
// output and error.
struct RunFiles {
  int imageFd = -1;
  int portFd = -1;
};

// Opens `path` for the trace (created if need be, as the shell's > would) and checks that it is
// none of `run`'s files. Returns the descriptor, with `*cut` telling whether it is a file to cut
// back before the first write (the writer does that once it runs); -1 with `*refusal` set to why
// (a text of its own, or the system's for `*err`).
int fw_upload_OpenTraceFile(const char* path, const RunFiles& run, const char** refusal, int* err, bool* cut);
