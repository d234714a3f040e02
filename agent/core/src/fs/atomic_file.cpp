#include "tamsu/core/fs/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tamsu/core/error.hpp"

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

class TempFile {
 public:
  explicit TempFile(const stdfs::path& target) {
    stdfs::path dir = target.parent_path();
    name_ = (dir.empty() ? stdfs::path(".") : dir) / ("." + target.filename().string() + ".tmp-XXXXXX");
    std::string buffer = name_.string();
    fd_ = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd_ < 0) throw IoError::from_errno(errno);
    name_ = buffer;
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_) ::unlink(name_.c_str());
  }

  int fd() const { return fd_; }
  const stdfs::path& name() const { return name_; }

  void close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw IoError::from_errno(errno);
  }
  void renamed() { renamed_ = true; }

 private:
  stdfs::path name_;
  int fd_ = -1;
  bool renamed_ = false;
};

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::from_errno(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sync_folder(const stdfs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Best effort: the rename is done; some file systems cannot sync a folder.
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

void write_file_atomically(const stdfs::path& path, std::string_view contents, const AtomicWriteOptions& options) {
  stdfs::path target = resolve_links(path);
  if (target.filename().empty()) throw IoError::from_errno(EISDIR);

  TempFile temp(target);
  mode_t mode = static_cast<mode_t>(options.mode & 07777);
  struct stat existing;
  if (options.keep_existing_mode && ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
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
  if (::rename(temp.name().c_str(), target.c_str()) != 0) throw IoError::from_errno(errno);
  temp.renamed();
  sync_folder(target.parent_path());
}

}  // namespace tamsu::core::fs
