#include "output_attrs.h"

#include <cerrno>
#include <cstring>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "output_calls.h"

namespace {

const char kAccessList[] = "system.posix_acl_access";

// 1: `name` read into `value`; 0: the file has no such attribute; -1: failed (errno).
int read_attr(int fd, const char* name, std::string* value) {
  for (int tries = 0; tries < 4; ++tries) {  // another process may change it between the calls
    const ssize_t size = fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return errno == ENODATA ? 0 : -1;
    value->resize(static_cast<std::size_t>(size));
    const ssize_t n = fgetxattr(fd, name, value->data(), value->size());
    if (n >= 0) {
      value->resize(static_cast<std::size_t>(n));
      return 1;
    }
    if (errno == ENODATA) return 0;
    if (errno != ERANGE) return -1;
  }
  errno = ERANGE;
  return -1;
}

// The output's access control list, or its having none: without the list the mode's group bits,
// which are the list's mask, would let the owning group do what only the named users and groups
// could; and the list that the new file may have taken from the directory's default would let in
// users the output did not.
bool copy_access_list(int old_fd, int new_fd) {
  std::string value;
  const int got = read_attr(old_fd, kAccessList, &value);
  if (got < 0) return errno == ENOTSUP;  // none possible here
  if (got == 0) return fremovexattr(new_fd, kAccessList) == 0 || errno == ENODATA || errno == ENOTSUP;
  return output_calls.set_attr(new_fd, kAccessList, value.data(), value.size(), 0) == 0;
}

// Set by the kernel from the contents, or about them: wrong on the new archive (a write of the
// file itself drops a capability set as well).
bool describes_contents(const char* name) {
  return std::strcmp(name, "security.capability") == 0 || std::strcmp(name, "security.ima") == 0 ||
         std::strcmp(name, "security.evm") == 0;
}

// A refusal to set an attribute, as opposed to a failure to store it.
bool not_ours_to_set(int err) { return err == EPERM || err == EACCES || err == ENOTSUP || err == EINVAL; }

// user.*, trusted.* and security.* (system.* are the file system's own: the access list is
// copied above, the rest cannot be set by name).
bool copy_other_attributes(int old_fd, int new_fd) {
  std::string names;
  for (int tries = 0;; ++tries) {
    const ssize_t size = flistxattr(old_fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP;
    names.resize(static_cast<std::size_t>(size));
    const ssize_t n = flistxattr(old_fd, names.data(), names.size());
    if (n >= 0) {
      names.resize(static_cast<std::size_t>(n));
      break;
    }
    if (errno != ERANGE || tries == 3) return false;
  }
  std::string value;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
    const char* const name = names.c_str() + at;
    if (std::strncmp(name, "system.", 7) == 0 || describes_contents(name)) continue;
    const int got = read_attr(old_fd, name, &value);
    if (got == 0) continue;  // removed meanwhile
    if (got < 0) return false;
    if (output_calls.set_attr(new_fd, name, value.data(), value.size(), 0) != 0 && !not_ours_to_set(errno)) {
      return false;
    }
  }
  return true;
}

// The flags that chattr sets and that describe how the file is kept rather than what it holds.
// Set one at a time: a file system refuses the whole set for one flag it does not know. The new
// file is still empty, as some of them (no copy-on-write) need.
void copy_flags(int old_fd, int new_fd) {
  constexpr unsigned kCarried = FS_NOATIME_FL | FS_NODUMP_FL | FS_COMPR_FL | FS_NOCOMP_FL | FS_SECRM_FL |
                                FS_UNRM_FL | FS_SYNC_FL | FS_NOTAIL_FL | FS_NOCOW_FL | FS_JOURNAL_DATA_FL;
  int old_flags = 0, flags = 0;
  if (ioctl(old_fd, FS_IOC_GETFLAGS, &old_flags) != 0 || ioctl(new_fd, FS_IOC_GETFLAGS, &flags) != 0) return;
  for (unsigned bit = 1; bit != 0; bit <<= 1) {
    if ((kCarried & bit) == 0 || ((static_cast<unsigned>(old_flags ^ flags)) & bit) == 0) continue;
    int want = static_cast<int>(static_cast<unsigned>(flags) ^ bit);
    if (ioctl(new_fd, FS_IOC_SETFLAGS, &want) == 0) flags = want;
  }
}

}  // namespace

carry_result carry_attributes(int old_fd, const struct stat& old_st, int new_fd) {
  // Owner and group together where allowed (root); else the group alone, which a member of it
  // may give a file of their own.
  if (fchown(new_fd, old_st.st_uid, old_st.st_gid) != 0 && fchown(new_fd, static_cast<uid_t>(-1), old_st.st_gid) != 0) {
    // neither: the new file keeps the runner's group
  }
  struct stat now {};
  if (fstat(new_fd, &now) != 0) return carry_result::failed;
  if (now.st_gid != old_st.st_gid && (old_st.st_mode & S_IRWXG) != 0) return carry_result::in_place;
  if (!copy_access_list(old_fd, new_fd) || !copy_other_attributes(old_fd, new_fd)) return carry_result::failed;
  copy_flags(old_fd, new_fd);
  return carry_result::carried;
}
