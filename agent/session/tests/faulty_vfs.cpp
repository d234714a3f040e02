/*
 * Wraps SQLite's default VFS in one that can make chosen writes and syncs fail. SQLite calls
 * vfs_open, which places a FaultyFile in front of the real file; from then on each file call is
 * forwarded, but writes and syncs first ask the owning FaultyVfs for a decision. That object
 * counts the calls by kind of file and hands out a fault when a count is reached, under one mutex.
 * Files keep a plain pointer to the object, so connections must be closed before it is destroyed.
 */
#include "faulty_vfs.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace tamsu::session::testing {

namespace {

// The object behind the one registered VFS: files reach it through here.
std::atomic<FaultyVfs*> current{nullptr};

// Our file: the methods below, then the default VFS's own file in the same
// allocation (SQLite allocates szOsFile bytes for it).
struct alignas(8) FaultyFile {
  // Must stay the first member: SQLite holds a sqlite3_file pointer to this address, and ours()
  // casts it straight back.
  sqlite3_file base;
  FaultyVfs* owner;
  FaultyVfs::File kind;
  // Points just past this struct. The alignment of 8 makes the struct's size a multiple of 8, so
  // the real file starts on an 8-byte boundary too.
  sqlite3_file* real;
};

// Valid only for files set up by vfs_open, since the cast checks nothing.
FaultyFile* ours(sqlite3_file* file) { return reinterpret_cast<FaultyFile*>(file); }
sqlite3_file* real_of(sqlite3_file* file) { return ours(file)->real; }
const sqlite3_io_methods* real_methods(sqlite3_file* file) { return real_of(file)->pMethods; }

sqlite3_vfs* real_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// Closes the real file only; nothing is freed here, as the memory of both belongs to SQLite.
int file_close(sqlite3_file* file) { return real_methods(file)->xClose(real_of(file)); }

int file_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
  return real_methods(file)->xRead(real_of(file), data, amount, offset);
}

// The decision comes before any byte is written, so a failed write leaves the file as it was.
int file_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  const auto decision = ours(file)->owner->on_write(ours(file)->kind);
  switch (decision.outcome) {
    case FaultyVfs::Outcome::Fail: return SQLITE_FULL;
    case FaultyVfs::Outcome::Shorten: {
      // Capped at the size of the call: 100 bytes of a 4096-byte write store 100, while 5000 store
      // all 4096 and the write is still reported as full.
      const int part = static_cast<int>(std::min<std::size_t>(decision.bytes, static_cast<std::size_t>(amount)));
      // The result is dropped because the caller is told SQLITE_FULL either way. With zero bytes
      // nothing is written at all.
      if (part > 0) (void)real_methods(file)->xWrite(real_of(file), data, part, offset);
      return SQLITE_FULL;
    }
    case FaultyVfs::Outcome::Pass: break;
  }
  return real_methods(file)->xWrite(real_of(file), data, amount, offset);
}

int file_truncate(sqlite3_file* file, sqlite3_int64 size) { return real_methods(file)->xTruncate(real_of(file), size); }

int file_sync(sqlite3_file* file, int flags) {
  // On a fault the real sync is skipped, not merely reported as failed.
  if (ours(file)->owner->on_sync(ours(file)->kind).outcome != FaultyVfs::Outcome::Pass) return SQLITE_IOERR_FSYNC;
  return real_methods(file)->xSync(real_of(file), flags);
}

int file_size(sqlite3_file* file, sqlite3_int64* size) { return real_methods(file)->xFileSize(real_of(file), size); }
int file_lock(sqlite3_file* file, int level) { return real_methods(file)->xLock(real_of(file), level); }
int file_unlock(sqlite3_file* file, int level) { return real_methods(file)->xUnlock(real_of(file), level); }
int file_check_reserved(sqlite3_file* file, int* out) {
  return real_methods(file)->xCheckReservedLock(real_of(file), out);
}
int file_control(sqlite3_file* file, int op, void* arg) {
  return real_methods(file)->xFileControl(real_of(file), op, arg);
}
int file_sector_size(sqlite3_file* file) { return real_methods(file)->xSectorSize(real_of(file)); }
int file_device(sqlite3_file* file) { return real_methods(file)->xDeviceCharacteristics(real_of(file)); }
// SQLite changes the WAL index through the memory mapped here, so those changes do not pass
// through file_write and are not counted as writes.
int file_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  return real_methods(file)->xShmMap(real_of(file), page, size, extend, out);
}
int file_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  return real_methods(file)->xShmLock(real_of(file), offset, n, flags);
}
void file_shm_barrier(sqlite3_file* file) { real_methods(file)->xShmBarrier(real_of(file)); }
int file_shm_unmap(sqlite3_file* file, int remove) { return real_methods(file)->xShmUnmap(real_of(file), remove); }
int file_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return real_methods(file)->xFetch(real_of(file), offset, amount, out);
}
int file_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return real_methods(file)->xUnfetch(real_of(file), offset, page);
}

// Version 3, as the unix VFS's files are (shared memory for WAL, memory maps).
const sqlite3_io_methods kFileMethods = {
    3,
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_unlock,
    file_check_reserved,
    file_control,
    file_sector_size,
    file_device,
    file_shm_map,
    file_shm_lock,
    file_shm_barrier,
    file_shm_unmap,
    file_fetch,
    file_unfetch,
};

// Each file is opened with one type flag. Whatever is not a main database, WAL or main journal,
// such as a temporary file, counts as Other.
FaultyVfs::File kind_of(int flags) {
  if (flags & SQLITE_OPEN_MAIN_DB) return FaultyVfs::File::Database;
  if (flags & SQLITE_OPEN_WAL) return FaultyVfs::File::Wal;
  if (flags & SQLITE_OPEN_MAIN_JOURNAL) return FaultyVfs::File::Journal;
  return FaultyVfs::File::Other;
}

int vfs_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  FaultyFile* mine = ours(file);
  // Cleared first so that a failed open leaves no stale methods for SQLite to call.
  mine->base.pMethods = nullptr;
  mine->owner = current.load();
  mine->kind = kind_of(flags);
  mine->real = reinterpret_cast<sqlite3_file*>(mine + 1);
  sqlite3_vfs* real = real_vfs(vfs);
  const int rc = real->xOpen(real, name, mine->real, flags, out_flags);
  // Without methods SQLite calls nothing on the file, not even close.
  if (mine->real->pMethods) mine->base.pMethods = &kFileMethods;
  return rc;
}

// The real VFS is passed as the first argument, here and in the calls below: a VFS method may read
// its own pAppData from it, and the wrapper's pAppData holds the real VFS instead.
int vfs_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return real_vfs(vfs)->xDelete(real_vfs(vfs), name, sync_dir);
}
int vfs_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return real_vfs(vfs)->xAccess(real_vfs(vfs), name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return real_vfs(vfs)->xFullPathname(real_vfs(vfs), name, size, out);
}
void* vfs_dl_open(sqlite3_vfs* vfs, const char* name) { return real_vfs(vfs)->xDlOpen(real_vfs(vfs), name); }
void vfs_dl_error(sqlite3_vfs* vfs, int size, char* out) { real_vfs(vfs)->xDlError(real_vfs(vfs), size, out); }
// Returns a pointer to a function, which is why the name and parameters sit inside the declarator.
void (*vfs_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return real_vfs(vfs)->xDlSym(real_vfs(vfs), handle, symbol);
}
void vfs_dl_close(sqlite3_vfs* vfs, void* handle) { real_vfs(vfs)->xDlClose(real_vfs(vfs), handle); }
int vfs_randomness(sqlite3_vfs* vfs, int size, char* out) {
  return real_vfs(vfs)->xRandomness(real_vfs(vfs), size, out);
}
int vfs_sleep(sqlite3_vfs* vfs, int micros) { return real_vfs(vfs)->xSleep(real_vfs(vfs), micros); }
int vfs_current_time(sqlite3_vfs* vfs, double* out) { return real_vfs(vfs)->xCurrentTime(real_vfs(vfs), out); }
int vfs_last_error(sqlite3_vfs* vfs, int size, char* out) {
  return real_vfs(vfs)->xGetLastError(real_vfs(vfs), size, out);
}
int vfs_current_time_64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return real_vfs(vfs)->xCurrentTimeInt64(real_vfs(vfs), out);
}

// Relies on the enumerators running from 0 to 3, the width of counts_; a fifth kind needs a wider
// array.
std::size_t index_of(FaultyVfs::File file) { return static_cast<std::size_t>(file); }

}  // namespace

FaultyVfs::FaultyVfs() : name_("tamsu-faulty"), vfs_(new sqlite3_vfs{}) {
  FaultyVfs* none = nullptr;
  // Claims the single slot in one atomic step: a second object finds it taken and throws, and the
  // first stays in place.
  if (!current.compare_exchange_strong(none, this)) throw std::logic_error("one FaultyVfs at a time");
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  // Version 2 is the first with xCurrentTimeInt64. The system-call hooks of version 3 stay null
  // and are not offered.
  vfs_->iVersion = 2;
  // Room for both parts of the allocation; vfs_open relies on the real file's space following the
  // FaultyFile.
  vfs_->szOsFile = static_cast<int>(sizeof(FaultyFile)) + real->szOsFile;
  vfs_->mxPathname = real->mxPathname;
  // Borrowed, not copied: name_ has to live as long as the registration does.
  vfs_->zName = name_.c_str();
  vfs_->pAppData = real;
  vfs_->xOpen = vfs_open;
  vfs_->xDelete = vfs_delete;
  vfs_->xAccess = vfs_access;
  vfs_->xFullPathname = vfs_full_pathname;
  vfs_->xDlOpen = vfs_dl_open;
  vfs_->xDlError = vfs_dl_error;
  vfs_->xDlSym = vfs_dl_sym;
  vfs_->xDlClose = vfs_dl_close;
  vfs_->xRandomness = vfs_randomness;
  vfs_->xSleep = vfs_sleep;
  vfs_->xCurrentTime = vfs_current_time;
  vfs_->xGetLastError = vfs_last_error;
  vfs_->xCurrentTimeInt64 = vfs_current_time_64;
  // The 0 keeps the default VFS as it is, so only connections that ask for this name get the
  // faults.
  if (sqlite3_vfs_register(vfs_, 0) != SQLITE_OK) {
    // The destructor does not run when a constructor throws, so the slot and the struct are
    // released by hand.
    current = nullptr;
    delete vfs_;
    throw std::runtime_error("cannot register the faulty VFS");
  }
}

FaultyVfs::~FaultyVfs() {
  // Unregistering comes first, because SQLite's list still points at the struct. The slot is freed
  // last, so a successor cannot register the same name too early.
  sqlite3_vfs_unregister(vfs_);
  delete vfs_;
  current = nullptr;
}

void FaultyVfs::fail_write(File file, int nth) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Turns "nth from now" into an absolute count: after 3 writes, nth = 2 is stored as 5. An nth of
  // 0 names a count already passed and never fires.
  faults_.push_back({false, file, count(false, file) + nth, Outcome::Fail, 0});
}

void FaultyVfs::shorten_write(File file, std::size_t bytes, int nth) {
  std::lock_guard<std::mutex> guard(mutex_);
  faults_.push_back({false, file, count(false, file) + nth, Outcome::Shorten, bytes});
}

void FaultyVfs::fail_sync(File file, int nth) {
  std::lock_guard<std::mutex> guard(mutex_);
  faults_.push_back({true, file, count(true, file) + nth, Outcome::Fail, 0});
}

int FaultyVfs::writes(File file) const {
  // The total includes writes that were failed or shortened, since take counts before it looks for
  // a fault.
  std::lock_guard<std::mutex> guard(mutex_);
  return count(false, file);
}

int FaultyVfs::syncs(File file) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return count(true, file);
}

FaultyVfs::Decision FaultyVfs::on_write(File file) { return take(false, file); }
FaultyVfs::Decision FaultyVfs::on_sync(File file) { return take(true, file); }

// Takes no lock, so callers must already hold mutex_; locking here would deadlock, as the mutex is
// not recursive.
int FaultyVfs::count(bool sync, File file) const { return counts_[sync ? 1 : 0][index_of(file)]; }

FaultyVfs::Decision FaultyVfs::take(bool sync, File file) {
  std::lock_guard<std::mutex> guard(mutex_);
  const int at = ++counts_[sync ? 1 : 0][index_of(file)];
  auto it = std::find_if(faults_.begin(), faults_.end(),
                         [&](const Fault& f) { return f.sync == sync && f.file == file && f.at == at; });
  if (it == faults_.end()) return {};
  const Decision decision{it->outcome, it->bytes};
  // Each fault fires once. If two name the same count, the one armed first wins and the other
  // stays unused, as the count has moved on.
  faults_.erase(it);
  return decision;
}

}  // namespace tamsu::session::testing
