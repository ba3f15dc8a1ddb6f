/*
 * Opens, claims, inspects, renames and removes files on Linux, with each interruptible call
 * wrapped in retry_interrupted. open_file builds open flags from an OpenRequest, wraps the
 * descriptor in a SharedFile at once, checks what kind of file it reached, and then takes an
 * open-file-description lock for the claim; open_existing, open_existing_medium and
 * create_exclusive only fill in a request for it. The other functions are single path, descriptor
 * and process queries.
 */
#include "os/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "common/format_text.hpp"
#include "os/eintr.hpp"

namespace kolvatine::os {

namespace {

using os_detail::retry_interrupted;

// Acts as rename but fails with EEXIST instead of replacing `to`; built without both the library
// wrapper and the raw system call, it fails with ENOSYS, which sends rename_noreplace to its
// hard-link fallback.
int renameat2_noreplace(const char* from, const char* to) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
#elif defined(SYS_renameat2)
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 1u /* RENAME_NOREPLACE */));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// Pseudo-filesystems whose "regular" files are kernel interfaces: they state no size, and
// reading or writing one is no disk access.
constexpr long kProcSuperMagic = 0x9fa0;
constexpr long kSysfsMagic = 0x62656572;

// What a descriptor that is not an acceptable regular file reaches; none when it is one.
const char* unacceptable_kind(int fd, const struct stat& st, bool block_devices_too) {
  if (S_ISBLK(st.st_mode)) return block_devices_too ? nullptr : "block device";
  if (S_ISFIFO(st.st_mode)) return "FIFO";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISCHR(st.st_mode)) return "character device";
  if (S_ISDIR(st.st_mode)) return "directory";
  if (!S_ISREG(st.st_mode)) return "special file";
  struct statfs fs{};
  if (retry_interrupted([&] { return ::fstatfs(fd, &fs); }) == 0) {
    if (static_cast<long>(fs.f_type) == kProcSuperMagic) return "procfs file";
    if (static_cast<long>(fs.f_type) == kSysfsMagic) return "sysfs file";
  }
  return nullptr;
}

}  // namespace

OpenResult<SharedFile> open_file(const std::string& path, const OpenRequest& request) {
  int flags = (request.write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  if (request.create_mode) flags |= O_CREAT;
  if (request.exclusive) flags |= O_EXCL | O_NOFOLLOW;
  if (request.refuse_symlink) flags |= O_NOFOLLOW;
  // O_NONBLOCK keeps the open from waiting, as opening a FIFO would for its other end, so the kind
  // check below can refuse it.
  if (request.regular_only) flags |= O_NONBLOCK;
  const mode_t mode = static_cast<mode_t>(request.create_mode.value_or(0));
  const int fd = retry_interrupted([&] { return ::open(path.c_str(), flags, mode); });
  if (fd < 0) return std::unexpected(OpenFailure{OsError::from_errno(errno)});
  // Wrapped before any check, so every refusal below closes the descriptor as `file` goes out of
  // scope.
  SharedFile file = share_fd(fd);
  struct stat st;
  if (retry_interrupted([&] { return ::fstat(fd, &st); }) != 0) return std::unexpected(OpenFailure{OsError::from_errno(errno)});
  if (request.regular_only) {
    // A refused kind answers EISDIR for a directory and EINVAL otherwise, with the kind's name
    // attached.
    if (const char* reached = unacceptable_kind(fd, st, request.block_devices_too))
      return std::unexpected(
          OpenFailure{OsError::from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL), false, true, reached});
  }
  // A directory opens for reading on Linux; it is no medium, and writing it would say so.
  if (S_ISDIR(st.st_mode)) return std::unexpected(OpenFailure{OsError::from_errno(EISDIR)});
  if (request.regular_only) {
    // Reads of a regular file never block; clearing the flag keeps the descriptor ordinary.
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0) (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  }
  if (request.lock == ClaimLock::None) return file;
  struct flock fl{};
  // F_OFD_SETLK never waits: a conflicting lock taken through another open of the file fails the
  // call at once. The lock belongs to the open file description, so it stays until the last
  // duplicate of this descriptor closes.
  fl.l_type = request.lock == ClaimLock::Exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end, however far the file grows
  fl.l_pid = 0;  // required for open-file-description locks
  if (retry_interrupted([&] { return ::fcntl(fd, F_OFD_SETLK, &fl); }) == 0) return file;
  const int code = errno;
  // EAGAIN and EACCES are the answers of a conflicting lock, and only they set the failure's
  // second field.
  return std::unexpected(OpenFailure{OsError::from_errno(code), code == EAGAIN || code == EACCES});
}

OpenResult<SharedFile> open_existing(const std::string& path, bool write, ClaimLock lock) {
  OpenRequest request;
  request.write = write;
  request.lock = lock;
  return open_file(path, request);
}

OpenResult<SharedFile> open_existing_medium(const std::string& path, bool write, ClaimLock lock) {
  OpenRequest request;
  request.write = write;
  request.lock = lock;
  request.regular_only = true;
  request.block_devices_too = true;
  return open_file(path, request);
}

OpenResult<SharedFile> create_exclusive(const std::string& path, unsigned mode, ClaimLock lock) {
  OpenRequest request;
  request.write = true;
  request.create_mode = mode;
  request.exclusive = true;
  request.lock = lock;
  return open_file(path, request);
}

const char* non_medium_kind(int fd) {
  struct stat st;
  if (retry_interrupted([&] { return ::fstat(fd, &st); }) != 0) return nullptr;
  return unacceptable_kind(fd, st, true);
}

OsResult<SharedFile> duplicate_descriptor(int fd) {
  // The copy gets the lowest free descriptor number and is marked close-on-exec in the same step.
  const int copy = retry_interrupted([&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
  if (copy < 0) return os_fail(errno);
  return share_fd(copy);
}

OsStatus remove_file(const std::string& path) {
  if (retry_interrupted([&] { return ::unlink(path.c_str()); }) == 0) return {};
  return os_fail(errno);
}

OsStatus rename_noreplace(const std::string& from, const std::string& to) {
  if (retry_interrupted([&] { return renameat2_noreplace(from.c_str(), to.c_str()); }) == 0) return {};
  const int code = errno;
  // Only EINVAL, ENOSYS and ENOTSUP, the answers of a kernel or filesystem without the no-replace
  // flag, lead to the fallback; EEXIST and every other error end here.
  if (code != EINVAL && code != ENOSYS && code != ENOTSUP) return os_fail(code);
  // The filesystem has no no-replace rename: a hard link refuses an existing name just as well.
  if (retry_interrupted([&] { return ::link(from.c_str(), to.c_str()); }) != 0) {
    // EPERM or ENOTSUP from link mean the filesystem has no hard links, so the caller sees the
    // rename's code: a rename refused with EINVAL and a link refused with EPERM answer EINVAL.
    const int link_code = errno;
    // Filesystems without hard links keep the rename's own answer.
    return os_fail(link_code == EPERM || link_code == ENOTSUP ? code : link_code);
  }
  (void)retry_interrupted([&] { return ::unlink(from.c_str()); });
  return {};
}

OsStatus sync_directory(const std::string& directory) {
  // An empty name stands for the current directory, as parent_directory answers for a bare file
  // name.
  const std::string& dir = directory.empty() ? std::string(".") : directory;
  const int fd = retry_interrupted([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return os_fail(errno);
  FileHandle handle(fd);
  return handle.sync();
}

OsStatus sync_parent_directory(const std::string& path) { return sync_directory(parent_directory(path)); }

// "disk.img" has an empty parent path and answers "."; "/images/disk.img" answers "/images".
std::string parent_directory(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

OsResult<bool> path_exists(const std::string& path) {
  struct stat st;
  // lstat does not follow a final symlink, so a link whose target is gone still counts as
  // existing.
  if (retry_interrupted([&] { return ::lstat(path.c_str(), &st); }) == 0) return true;
  if (errno == ENOENT) return false;
  return os_fail(errno);
}

OsResult<FileIdentity> path_identity(const std::string& path) {
  struct stat st;
  if (retry_interrupted([&] { return ::stat(path.c_str(), &st); }) != 0) return os_fail(errno);
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<std::vector<std::string>> list_directory(const std::string& directory) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;  // the end, or an entry that cannot be read
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
  }
  // Listing order is the filesystem's; byte order makes every search over it repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

OsResult<std::string> canonical_path(const std::string& path) {
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), ::free);
  // realpath with a null buffer allocates the result, which the unique_ptr frees; a failure that
  // left errno at zero reports EINVAL.
  if (!resolved) return os_fail(errno == 0 ? EINVAL : errno);
  return std::string(resolved.get());
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return retry_interrupted([&] { return ::stat(path.c_str(), &st); }) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> descriptor_path(int fd) {
  // On Linux the /proc/self/fd link of a descriptor reads as the path the file was opened by;
  // readlink adds no terminating null, so the length builds the string.
  const std::string link = format_text("/proc/self/fd/{}", fd);
  std::array<char, 32768> buffer;
  const ssize_t n = retry_interrupted([&] { return ::readlink(link.c_str(), buffer.data(), buffer.size()); });
  // A result that fills the buffer may have been cut short.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

std::string temporary_directory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

std::uint64_t effective_user_id() { return static_cast<std::uint64_t>(::geteuid()); }

// The nanoseconds within the current second, 0 to 999999999; a clock that cannot be read or reads
// before 1970 gives 0.
std::uint64_t wall_clock_subsec_nanos() {
  struct timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace kolvatine::os
