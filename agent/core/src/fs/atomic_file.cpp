#include "tamsu/core/fs/atomic_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/unique_fd.hpp"

namespace tamsu::core::fs {

namespace {

namespace stdfs = std::filesystem;

// Renaming over a symbolic link would replace the link itself; users keep
// dotfiles as links into a repository, so the link's final target is what we
// replace.
stdfs::path resolve_links(stdfs::path p) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::error_code ec;
    stdfs::path target = stdfs::read_symlink(p, ec);
    if (ec) throw IoError::from_error_code(ec);
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  throw IoError::from_errno(ELOOP);
}

// A fresh file beside the target, named after it; removed again unless it
// was renamed into place.
class TempFile {
 public:
  TempFile(int dir_fd, std::string_view target) : dir_fd_(dir_fd) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
      unsigned char random[6];
      if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        throw IoError::from_errno(errno);
      }
      name_ = "." + std::string(target) + ".tmp-";
      for (unsigned char r : random) name_ += kLetters[r % (sizeof kLetters - 1)];
      fd_.reset(::openat(dir_fd_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd_) return;
      if (errno != EEXIST) throw IoError::from_errno(errno);
    }
    throw IoError::from_errno(EEXIST);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.reset();
    if (!renamed_) ::unlinkat(dir_fd_, name_.c_str(), 0);
  }

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }

  void close() { fd_.close(); }
  void renamed() { renamed_ = true; }

 private:
  int dir_fd_;
  std::string name_;
  UniqueFd fd_;
  bool renamed_ = false;
};

// O_PATH: writing into a folder needs no read permission on it.
UniqueFd open_dir(const stdfs::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw IoError::from_errno(errno);
  return fd;
}

void sync_folder(int dir_fd) {
  // Best effort: the rename is done; some file systems cannot sync a folder,
  // and an O_PATH descriptor cannot be synced itself.
  if (::fsync(dir_fd) == 0 || errno != EBADF) return;
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

void write_file_atomically(const stdfs::path& path, std::string_view contents, const AtomicWriteOptions& options) {
  stdfs::path target = resolve_links(path);
  if (target.filename().empty()) throw IoError::from_errno(EISDIR);
  const UniqueFd dir = open_dir(target.parent_path());
  write_file_atomically_at(dir.get(), target.filename().native(), contents, options);
}

void write_file_atomically_at(int dir_fd, std::string_view name, std::string_view contents,
                              const AtomicWriteOptions& options) {
  if (name.empty() || name == "." || name == "..") throw IoError::from_errno(EISDIR);
  if (name.find('/') != std::string_view::npos) throw IoError::from_errno(EINVAL);
  const std::string target(name);
  TempFile temp(dir_fd, target);
  mode_t mode = static_cast<mode_t>(options.mode & 07777);
  struct stat existing;
  if (options.keep_existing_mode && ::fstatat(dir_fd, target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(existing.st_mode)) {
    mode = existing.st_mode & 07777;
    // A file replaced by another user (root, typically) must stay its owner's.
    if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
      (void)::fchown(temp.fd(), existing.st_uid, existing.st_gid);
    }
  }
  write_all(temp.fd(), contents);
  if (::fchmod(temp.fd(), mode) != 0) throw IoError::from_errno(errno);
  if (::fsync(temp.fd()) != 0) throw IoError::from_errno(errno);
  temp.close();
  if (::renameat(dir_fd, temp.name().c_str(), dir_fd, target.c_str()) != 0) throw IoError::from_errno(errno);
  temp.renamed();
  sync_folder(dir_fd);
}

}  // namespace tamsu::core::fs
