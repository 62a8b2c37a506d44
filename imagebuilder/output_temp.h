// The new file beside an output, while it exists: made exclusively under a name of its own,
// removed on every way out, also by the signals that end the run, and renamed to the output's
// name as one step that no such signal can cut in two.
#pragma once

#include <string>
#include <sys/types.h>

// Makes ".ENTRY.XXXXXX" (ENTRY cut to 200 bytes, within any file system's limit on a name) in
// `dir_fd`, exclusively, with `mode` (as open's, less the umask); its name goes to `*temp`. The
// descriptor, or -1 with errno.
int temp_create(int dir_fd, const std::string& entry, mode_t mode, std::string* temp);

// Removes the new file, if `*temp` names one, and forgets it.
void temp_remove(int dir_fd, std::string* temp);

// Renames the new file to `entry` in the same directory: over whatever is there when `replace`,
// never over anything otherwise (where the file system cannot rename so, the new file is linked
// to `entry` and then unlinked). Forgets it when that is done; false with errno when not. Where
// the link was made but the unlink failed, says so on standard error, returns true and keeps
// `*temp`.
bool temp_rename(int dir_fd, std::string* temp, const std::string& entry, bool replace);
