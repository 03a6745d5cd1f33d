// posix/fsutil_posix.cpp: base/fsutil on the POSIX file calls, so errors carry errno and the
// data reaches the disk.
#include "base/fsutil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/detail/fsutil_seam.hpp"

namespace core {

namespace fs = std::filesystem;

namespace {

// Takes the errno value as an argument, so callers read errno before building the message can
// change it.
[[noreturn]] void _fail(int err, const fs::path& path) { throw FsError(os_error_text(err, path), err); }

// Closes the descriptor on every way out, so a throw between open and close leaks nothing; -1
// means there is nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void _write_all(int fd, std::string_view bytes, const fs::path& path) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // write may take fewer bytes than asked, so pointer and count move by what it took: of 100
    // bytes with 60 taken, the next call gets the last 40.
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      _fail(errno, path);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

/// One read(2) into `out`, retried on EINTR: the count, 0 at the end. Throws FsError.
std::size_t _read_some(int fd, char* out, std::size_t n, const fs::path& path) {
  for (;;) {
    const ssize_t got = ::read(fd, out, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) _fail(errno, path);
  }
}

void _write_with_flags(const fs::path& path, std::string_view bytes, int flags) {
  Fd f;
  // The mode 0644 counts only when the file is created, and the umask still narrows it.
  f.fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (f.fd < 0) _fail(errno, path);
  _write_all(f.fd, bytes, path);
  // Closed by hand because Fd's destructor would drop an error that close reports late. The member
  // is cleared first so the destructor cannot close the same number again, when another thread may
  // already own it.
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) _fail(errno, path);
}

}  // namespace

AtomicFile::AtomicFile(fs::path target) : target_(std::move(target)), handle_(-1) {
  // A name already taken (the user's own file, a planted link) is skipped, never opened.
  for (int attempt = 1;; ++attempt) {
    tmp_ = fs_detail::temp_candidate(target_);
    // A non-zero fault fails the constructor as a real open error would, before anything exists on
    // disk.
    if (const int planted = fs_detail::planted_create_fault(); planted != 0) _fail(planted, tmp_);
    handle_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (handle_ >= 0) return;
    // Only a taken name earns another candidate; any other error, or the last of the
    // kTempNameTries attempts, throws.
    if (errno != EEXIST || attempt == fs_detail::kTempNameTries) _fail(errno, tmp_);
  }
}

AtomicFile::~AtomicFile() {
  if (!committed_) _discard();
}

// Runs from the destructor and from a failed commit. It must not throw, so the removal reports
// into an error_code that is ignored.
void AtomicFile::_discard() noexcept {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
  std::error_code ec;
  fs::remove(tmp_, ec);
}

void AtomicFile::write(std::string_view bytes) {
  if (handle_ < 0) _fail(EBADF, tmp_);
  _write_all(static_cast<int>(handle_), bytes, tmp_);
}

void AtomicFile::commit() {
  if (handle_ < 0) _fail(EBADF, tmp_);
  try {
    const int fd = static_cast<int>(handle_);
    // EINVAL means the file does not support syncing and is let pass; any other failure stops
    // before the rename, so the target keeps its old content.
    if (::fsync(fd) != 0 && errno != EINVAL) _fail(errno, tmp_);
    // Cleared before close, so that a failed close is not followed by a second one in _discard.
    handle_ = -1;
    if (::close(fd) != 0) _fail(errno, tmp_);
    if (::rename(tmp_.c_str(), target_.c_str()) != 0) _fail(errno, target_);
  } catch (...) {
    _discard();
    throw;
  }
  // From here the temporary name is gone and the destructor must leave it alone. A failed sync of
  // the folder is ignored, since the target is already replaced.
  committed_ = true;
  // Make the rename itself durable.
  const fs::path dir = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
  Fd d;
  d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d.fd >= 0) (void)::fsync(d.fd);
}

void atomic_write(const fs::path& target, std::string_view bytes) {
  AtomicFile f(target);
  f.write(bytes);
  f.commit();
}

std::string read_file(const fs::path& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) _fail(errno, path);
  std::string out;
  // Read a regular file straight into a buffer of its size: no regrowth, one copy.
  struct stat st {};
  // Some files, such as those under /proc, report size 0 yet have content; they skip this block
  // and go through the loop below, which also picks up bytes added to a regular file after fstat.
  if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < out.size()) {
      const std::size_t n = _read_some(f.fd, out.data() + got, out.size() - got, path);
      if (n == 0) break;
      got += n;
    }
    out.resize(got);
    if (got < static_cast<std::size_t>(st.st_size)) return out;  // the file shrank meanwhile
  }
  char buf[65536];
  while (const std::size_t n = _read_some(f.fd, buf, sizeof buf, path)) out.append(buf, n);
  return out;
}

std::string read_regular_file(const fs::path& path, std::uint64_t max_bytes) {
  Fd f;
  // O_NONBLOCK: a FIFO in the file's place must not hold the caller until a writer comes.
  f.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (f.fd < 0) _fail(errno, path);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) _fail(errno, path);
  if (!S_ISREG(st.st_mode)) _fail(EINVAL, path);
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) _fail(EFBIG, path);
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // A file growing meanwhile is read up to the bound and one byte more, which refuses it.
  for (;;) {
    // Also entered at once for a file of size 0. With max_bytes 1000 and a file of 100 bytes, the
    // full buffer grows to min(1001, 65636) = 1001; a read of 0 then ends the loop, while 901 more
    // bytes fill it and the next pass throws EFBIG.
    if (got == out.size()) {
      if (out.size() > max_bytes) _fail(EFBIG, path);
      out.resize(std::min<std::uint64_t>(max_bytes + 1, out.size() + 65536));
    }
    const std::size_t n = _read_some(f.fd, out.data() + got, out.size() - got, path);
    if (n == 0) break;
    got += n;
  }
  if (got > max_bytes) _fail(EFBIG, path);
  out.resize(got);
  return out;
}

void write_file(const fs::path& path, std::string_view bytes) {
  _write_with_flags(path, bytes, O_WRONLY | O_CREAT | O_TRUNC);
}

void append_file(const fs::path& path, std::string_view bytes) {
  _write_with_flags(path, bytes, O_WRONLY | O_CREAT | O_APPEND);
}

std::FILE* open_c_file(const fs::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

FileReader::FileReader(const fs::path& path) : path_(path), handle_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (handle_ < 0) _fail(errno, path);
  struct stat st {};
  // The error is saved before close can overwrite errno. The descriptor is closed by hand below
  // because the destructor does not run when the constructor throws.
  const int err = ::fstat(static_cast<int>(handle_), &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EISDIR);
  if (err != 0) {
    ::close(static_cast<int>(handle_));
    _fail(err, path);
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
}

FileReader::~FileReader() { ::close(static_cast<int>(handle_)); }

// pread takes its own offset and leaves the file position alone, so calls do not depend on each
// other's order. A result below n means the end of the file was reached.
std::size_t FileReader::read_at(std::uint64_t offset, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(static_cast<int>(handle_), out + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) _fail(errno, path_);
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp writes the chosen letters over the X's in templ itself, so the string holds the real
  // path afterwards.
  if (::mkdtemp(templ.data()) == nullptr) _fail(errno, templ);
  path_ = templ;
}

}  // namespace core
