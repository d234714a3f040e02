#pragma once
// A SQLite VFS over the default one ("unix") that passes every call on until
// told to fail: the nth write to a kind of file returns SQLITE_FULL (a full
// disk), or writes only part of its page first (a disk that filled midway),
// or the nth sync returns SQLITE_IOERR_FSYNC. It is registered under its own
// name while the object lives (never as the default), so a store opened with
// `open_db(path, vfs.name())` meets the faults and every other connection
// does not. One at a time per process.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3_vfs;

namespace tamsu::session::testing {

class FaultyVfs {
 public:
  // The files a fault is aimed at, by how SQLite opens them.
  enum class File { Database, Wal, Journal, Other };

  FaultyVfs();
  ~FaultyVfs();
  FaultyVfs(const FaultyVfs&) = delete;
  FaultyVfs& operator=(const FaultyVfs&) = delete;

  const std::string& name() const { return name_; }

  // The `nth` write to `file` from now on (1: the next one) writes nothing
  // and returns SQLITE_FULL.
  void fail_write(File file, int nth = 1);
  // The `nth` write to `file` writes only its first `bytes` bytes, then
  // returns SQLITE_FULL, as the system's VFS does when the disk fills midway.
  void shorten_write(File file, std::size_t bytes, int nth = 1);
  // The `nth` sync of `file` returns SQLITE_IOERR_FSYNC.
  void fail_sync(File file, int nth = 1);

  int writes(File file) const;
  int syncs(File file) const;

  // What the VFS's files call; public for them only.
  enum class Outcome { Pass, Fail, Shorten };
  struct Decision {
    Outcome outcome = Outcome::Pass;
    std::size_t bytes = 0;
  };
  Decision on_write(File file);
  Decision on_sync(File file);

 private:
  struct Fault {
    bool sync;
    File file;
    int at;  // the count of that call on that file it fires on
    Outcome outcome;
    std::size_t bytes;
  };
  Decision take(bool sync, File file);
  int count(bool sync, File file) const;

  std::string name_;
  sqlite3_vfs* vfs_;
  mutable std::mutex mutex_;
  std::vector<Fault> faults_;
  int counts_[2][4] = {};  // by [sync][file]
};

}  // namespace tamsu::session::testing
