// What an existing output hands on to the new file that replaces it.
#pragma once

#include <sys/stat.h>

enum class carry_result {
  carried,
  in_place,  // the group cannot be kept, and the old mode gives the group access: the new file
             // would hand that access to another group, so the output is written where it is
  failed,    // errno says why
};

// Onto `new_fd`, from the output open as `old_fd` (whose status is `old_st`): its owner and group
// where the runner may keep both, its group alone where the runner may keep only that; its
// access control list (or its having none); its other extended attributes and file flags where
// the runner may set them. Attributes that describe the old contents (a capability set, an
// integrity hash) are not carried. The permission bits are the caller's to set, after the owner
// and after the data: a change of owner or group, and a write by a runner without CAP_FSETID,
// clear the set-id bits.
carry_result carry_attributes(int old_fd, const struct stat& old_st, int new_fd);
