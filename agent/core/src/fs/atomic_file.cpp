#include "tamsu/core/fs/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/file_system.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/core/random.hpp"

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

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t kRandomLetters = 6;

// ".<target>.tmp-": the temporary file's name before its random letters.
std::string temp_prefix(std::string_view target) { return "." + std::string(target) + ".tmp-"; }

bool is_temp_of(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kRandomLetters || !name.starts_with(prefix)) return false;
  return name.substr(prefix.size()).find_first_not_of(kLetters) == std::string_view::npos;
}

// A fresh file beside the target, named after it; removed again unless it
// was renamed into place.
class TempFile {
 public:
  TempFile(FileSystem& files, int dir_fd, std::string_view target) : files_(files), dir_fd_(dir_fd) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      unsigned char random[kRandomLetters];
      if (!fill_random(random)) throw IoError::from_errno(errno, "getrandom");
      name_ = temp_prefix(target);
      for (unsigned char r : random) name_ += kLetters[r % kLetters.size()];
      fd_.reset(files_.openat(dir_fd_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd_) return;
      if (errno != EEXIST) throw IoError::from_errno(errno, "open");
    }
    throw IoError::from_errno(EEXIST, "open");
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.reset();
    if (!renamed_) (void)files_.unlinkat(dir_fd_, name_.c_str(), 0);
  }

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }

  // Closing can report a deferred write error; the descriptor is gone either way.
  void close() {
    if (files_.close(fd_.release()) != 0 && errno != EINTR) throw IoError::from_errno(errno, "close");
  }
  void renamed() { renamed_ = true; }

 private:
  FileSystem& files_;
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

void sync_folder(FileSystem& files, int dir_fd) {
  // Best effort: the rename is done; some file systems cannot sync a folder,
  // and an O_PATH descriptor cannot be synced itself.
  if (files.fsync(dir_fd) == 0 || errno != EBADF) return;
  const int fd = files.openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return;
  (void)files.fsync(fd);
  (void)files.close(fd);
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
  FileSystem& files = options.file_system ? *options.file_system : real_file_system();
  TempFile temp(files, dir_fd, target);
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
  write_all(files, temp.fd(), contents);
  if (files.fchmod(temp.fd(), mode) != 0) throw IoError::from_errno(errno, "chmod");
  if (files.fsync(temp.fd()) != 0) throw IoError::from_errno(errno, "fsync");
  temp.close();
  if (files.renameat(dir_fd, temp.name().c_str(), dir_fd, target.c_str()) != 0) {
    throw IoError::from_errno(errno, "rename");
  }
  temp.renamed();
  sync_folder(files, dir_fd);
}

void remove_stale_temporaries(const stdfs::path& path) {
  stdfs::path target;
  try {
    target = resolve_links(path);
  } catch (const IoError&) {
    return;
  }
  if (target.filename().empty()) return;
  const std::string prefix = temp_prefix(target.filename().native());
  const stdfs::path folder = target.parent_path().empty() ? stdfs::path(".") : target.parent_path();
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const stdfs::path& found = it->path();
    if (!is_temp_of(found.filename().native(), prefix)) continue;
    // Only ever a file: a folder or link of that name is not ours.
    struct stat st;
    if (::lstat(found.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(found.c_str());
  }
}

}  // namespace tamsu::core::fs
