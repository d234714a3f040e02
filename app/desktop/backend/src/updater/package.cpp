/*
 * Unpacks a tar archive into a given root folder and gets the result onto disk, ready to be
 * swapped in. The archive is read strictly forward through one descriptor: a 512-byte header, then
 * the member's data and its padding, so each step must leave the descriptor at the next header.
 * Headers are checked before their fields are used, and paths are split into components and
 * rebuilt below the root. Failures surface as UpdateError, and whatever was already written stays
 * in the root for the caller to clear away.
 */
#include "tamsu/desktop/updater/package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/desktop/updater/error.hpp"

namespace tamsu::desktop::updater {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlock = 512;
using Block = std::array<char, kBlock>;

[[noreturn]] void damaged() { throw UpdateError("The update package is damaged."); }

[[noreturn]] void io_failure(int err) {
  throw UpdateError(std::string("The update could not be unpacked: ") + std::strerror(err));
}

// Reads exactly `length` bytes; false at the end of the file before any byte.
bool read_exact(int fd, char* out, std::size_t length) {
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::read(fd, out + got, length - got);
    // A signal may interrupt the read before any byte arrives; it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) io_failure(errno);
    if (n == 0) {
      if (got == 0) return false;
      damaged();  // cut off inside a block
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// A field filled to its full width has no NUL, as with a name of exactly 100 characters, so the
// search is bounded by length and the whole field is then taken.
std::string field(const Block& b, std::size_t offset, std::size_t length) {
  const char* start = b.data() + offset;
  const void* nul = std::memchr(start, '\0', length);
  return std::string(start, nul != nullptr ? static_cast<const char*>(nul) : start + length);
}

// An octal number field: optional leading blanks, digits, then NUL or blanks.
// The base-256 form is only used beyond any size a package may have.
std::uint64_t octal(const Block& b, std::size_t offset, std::size_t length) {
  std::size_t i = offset;
  const std::size_t end = offset + length;
  while (i < end && b[i] == ' ') ++i;
  std::uint64_t value = 0;
  bool any = false;
  for (; i < end && b[i] >= '0' && b[i] <= '7'; ++i) {
    // Tested before the multiplication: a value above an eighth of the maximum would lose its top
    // bits. As an example of the sum, "644" gives 6*64 + 4*8 + 4 = 420.
    if (value > (UINT64_MAX >> 3)) damaged();
    value = value * 8 + static_cast<std::uint64_t>(b[i] - '0');
    any = true;
  }
  for (; i < end; ++i) {
    if (b[i] != ' ' && b[i] != '\0') damaged();
  }
  // A field of blanks or NULs alone is an error, not zero.
  if (!any) damaged();
  return value;
}

bool all_zero(const Block& b) {
  for (char c : b) {
    if (c != '\0') return false;
  }
  return true;
}

// The sum runs over all 512 bytes as unsigned values, with the checksum field's own eight bytes
// (148 to 155) counted as blanks, because the stored number cannot include itself.
void check_sum(const Block& b) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i)
    sum += (i >= 148 && i < 156) ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(b[i]);
  if (octal(b, 148, 8) != sum) damaged();
}

// The entry's path below the root as its components; none for the root itself.
std::vector<std::string> components_of(const std::string& name) {
  if (name.empty() || name.front() == '/') throw UpdateError("The update package holds an unsafe path: " + name);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part == "..") throw UpdateError("The update package holds an unsafe path: " + name);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// Makes the folder `path` (0755); one that is already there is fine.
void make_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return;
  const int err = errno;
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a folder does not pass for one.
  if (err == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  if (err == EEXIST || err == ENOTDIR) damaged();
  io_failure(err);
}

void copy_member(int archive, const fs::path& path, const std::string& name, std::uint64_t size, bool executable,
                 const core::CancellationToken& cancel) {
  // O_EXCL makes a second entry with the same path fail instead of overwriting the first.
  core::UniqueFd out(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, executable ? 0755 : 0644));
  if (!out) {
    if (errno == EEXIST) throw UpdateError("The update package holds " + name + " twice.");
    if (errno == ENOTDIR) damaged();
    io_failure(errno);
  }
  std::vector<char> buffer(1 << 20);
  std::uint64_t left = size;
  while (left > 0) {
    if (cancel.is_cancelled()) throw UpdateError("The update was cancelled.");
    // Memory use stays at one buffer whatever size the header claims, and cancelling takes effect
    // between pieces.
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    if (!read_exact(archive, buffer.data(), piece)) damaged();
    core::fs::write_all(out.get(), std::string_view(buffer.data(), piece));
    left -= piece;
  }
  // The umask does not take bits from a program we were sent.
  if (::fchmod(out.get(), executable ? 0755 : 0644) != 0 || ::fsync(out.get()) != 0) io_failure(errno);
  out.close();
  // Data is padded to a full block: 1000 bytes leave 24 to skip, while 1024 leave none, thanks to
  // the outer remainder. Without this the next header would be read from the wrong place.
  const std::size_t padding = static_cast<std::size_t>((kBlock - size % kBlock) % kBlock);
  if (padding > 0) {
    Block pad;
    if (!read_exact(archive, pad.data(), padding)) damaged();
  }
}

// The program must be a regular file, not a link, and ends up as 0755 whatever mode the archive
// gave it.
void require_program(const fs::path& root, const char* relative) {
  const fs::path path = root / relative;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw UpdateError("The update package is not a Tamsu installation.");
  if (::chmod(path.c_str(), 0755) != 0) io_failure(errno);
}

void sync_folder(const fs::path& folder) {
  core::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir || ::fsync(dir.get()) != 0) io_failure(errno);
}

}  // namespace

void unpack_package(const fs::path& archive_path, const fs::path& root, const core::CancellationToken& cancel) {
  core::UniqueFd archive(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!archive) io_failure(errno);
  try {
    Block header;
    for (;;) {
      if (!read_exact(archive.get(), header.data(), kBlock)) damaged();  // no end marker
      // Must come before the checksum test, which would reject an empty block for having no
      // digits. Reading stops at the first such block.
      if (all_zero(header)) break;
      check_sum(header);
      const std::string magic = field(header, 257, 6);
      if (magic != "ustar" && magic != "ustar ") damaged();  // POSIX or GNU
      // Only the POSIX form, with version "00", keeps a path prefix at offset 345; GNU headers use
      // that area for other data.
      const bool posix = std::memcmp(header.data() + 263, "00", 2) == 0;
      const std::string short_name = field(header, 0, 100);
      const std::string prefix = posix ? field(header, 345, 155) : std::string();
      const std::string name = prefix.empty() ? short_name : prefix + "/" + short_name;
      const char type = header[156];
      const std::uint64_t size = octal(header, 124, 12);
      if (type != '0' && type != '\0' && type != '5')
        throw UpdateError("The update package holds an entry that is not a plain file or folder: " + name);
      const auto parts = components_of(name);
      fs::path target = root;
      // Parents are made here because an archive may list a file without its folders. Writing i +
      // 1 keeps the bound from wrapping round when parts is empty.
      for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        target /= parts[i];
        make_folder(target);
      }
      if (type == '5') {
        if (size > 0) damaged();  // a folder carries no data
        if (!parts.empty()) make_folder(target / parts.back());
        continue;
      }
      if (parts.empty()) throw UpdateError("The update package holds an unsafe path: " + name);
      // Any one of the three execute bits counts, and the rest of the mode is dropped: 0700
      // becomes 0755, 0600 becomes 0644, and a setuid bit is not carried over.
      const bool executable = (octal(header, 100, 8) & 0111) != 0;
      copy_member(archive.get(), target / parts.back(), name, size, executable, cancel);
    }
    require_program(root, kDesktopProgram);
    require_program(root, kTerminalProgram);
  } catch (const core::IoError& e) {
    throw UpdateError(std::string("The update could not be unpacked: ") + e.what());
  }
  // The folders' entries reach the disk before the swap makes them the install.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec)) sync_folder(it->path());
  }
  // The iterator visits what lies below the root but not the root itself.
  sync_folder(root);
}

}  // namespace tamsu::desktop::updater
