// win32/fsutil_win32.cpp: base/fsutil on the wide-character Win32 file calls, so paths under
// a non-ASCII user profile work and the data reaches the disk (FlushFileBuffers) before the
// temporary file replaces the target (MoveFileExW with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH). Errors carry the errno value that the C runtime would give for
// the Win32 error, so messages read as on the other systems ("[Errno 2] No such file or
// directory: '…'").
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "base/detail/fsutil_seam.hpp"
#include "base/fsutil.hpp"
#include "base/u8path.hpp"

namespace core {

namespace fs = std::filesystem;

namespace {

// A virus scanner or indexer may hold the target a moment; so may another replace of it under
// way, so concurrent replaces of one target can fail here (FsError) where POSIX lets the last
// rename win.
constexpr int kReplaceTries = 10;
// Ten tries have nine waits between them, so a target that stays held fails after at least about
// 90 ms.
constexpr DWORD kReplaceRetryEvery_ms = 10;


// Codes not listed become EIO, so a caller that tells errors apart by errno needs its case added
// here.
int _errno_for(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

[[noreturn]] void _fail(DWORD code, const fs::path& path) {
  const int err = _errno_for(code);
  throw FsError(os_error_text(err, path), err);
}

// Uses INVALID_HANDLE_VALUE for none because that is what CreateFileW returns on failure. close
// clears the member even when CloseHandle fails, so the destructor never closes the same handle
// twice, and its result lets a writer report the failure.
struct OwnedHandle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~OwnedHandle() { reset(); }
  bool close() {
    const bool ok = h == INVALID_HANDLE_VALUE || CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
    return ok;
  }
  void reset() { close(); }
};

// Sharing read, write and delete lets others use, rename or delete the file while it is open here,
// much as POSIX does. The null security attributes keep the handle from being inherited by child
// processes.
HANDLE _open(const fs::path& path, DWORD access, DWORD disposition) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void _write_all(HANDLE h, std::string_view bytes, const fs::path& path) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // WriteFile counts in a DWORD, so large data goes in pieces of at most 1 GiB: 2.5 GiB takes
    // pieces of 1, 1 and 0.5. A plain cast of exactly 4 GiB would give 0 and the loop would make
    // no progress.
    const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD wrote = 0;
    if (!WriteFile(h, p, chunk, &wrote, nullptr)) _fail(GetLastError(), path);
    p += wrote;
    left -= wrote;
  }
}

void _write_with(const fs::path& path, std::string_view bytes, DWORD access, DWORD disposition) {
  OwnedHandle f;
  f.h = _open(path, access, disposition);
  if (f.h == INVALID_HANDLE_VALUE) _fail(GetLastError(), path);
  _write_all(f.h, bytes, path);
  // Closed explicitly so that a failure reaches the caller; the destructor would ignore it.
  if (!f.close()) _fail(GetLastError(), path);
}

/// What is left to read of `h`, `expected_bytes` reserved; FsError EFBIG past `max_bytes`.
std::string _read_rest(HANDLE h, const fs::path& path, std::uint64_t expected_bytes, std::uint64_t max_bytes) {
  std::string out;
  // The size is only a hint that saves regrowth; the loop reads to the real end, whether the file
  // has grown or shrunk since.
  out.reserve(static_cast<std::size_t>(expected_bytes));
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) _fail(GetLastError(), path);
    if (got == 0) return out;
    out.append(buf, got);
    // Checked after each append, so a file that grows while being read is refused once it passes
    // the bound, with at most one 64 KiB buffer held beyond it.
    if (out.size() > max_bytes) throw FsError(os_error_text(EFBIG, path), EFBIG);
  }
}

}  // namespace

AtomicFile::AtomicFile(fs::path target) : target_(std::move(target)), handle_(-1) {
  // CREATE_NEW fails on any existing name, a link or junction included: a taken name (the
  // user's own file, a planted link) is skipped, never opened.
  for (int attempt = 1;; ++attempt) {
    tmp_ = fs_detail::temp_candidate(target_);
    // The fault is already an errno value, so it is thrown directly; _fail would take it for a
    // Win32 code and translate it.
    if (const int planted = fs_detail::planted_create_fault(); planted != 0)
      throw FsError(os_error_text(planted, tmp_), planted);
    const HANDLE h = _open(tmp_, GENERIC_WRITE, CREATE_NEW);
    if (h != INVALID_HANDLE_VALUE) {
      // INVALID_HANDLE_VALUE is -1 when stored as an integer, which is why the other methods test
      // handle_ against -1 for no open file.
      handle_ = reinterpret_cast<std::intptr_t>(h);
      return;
    }
    const DWORD code = GetLastError();
    const bool taken = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
    // Only a taken name leads to another candidate; any other error, or the last of the
    // kTempNameTries attempts, throws.
    if (!taken || attempt == fs_detail::kTempNameTries) _fail(code, tmp_);
  }
}

AtomicFile::~AtomicFile() {
  if (!committed_) _discard();
}

// The handle is closed before the delete, because a deleted file's name can linger while a handle
// is still open. Failures are ignored: this runs in the destructor and while commit is passing on
// an earlier error.
void AtomicFile::_discard() noexcept {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
  DeleteFileW(tmp_.c_str());
}

void AtomicFile::write(std::string_view bytes) {
  if (handle_ == -1) _fail(ERROR_INVALID_HANDLE, tmp_);
  _write_all(reinterpret_cast<HANDLE>(handle_), bytes, tmp_);
}

// Can succeed only once: it gives up the handle, so a later write or commit throws. Any failure up
// to the move discards the temporary file and leaves the target as it was.
void AtomicFile::commit() {
  if (handle_ == -1) _fail(ERROR_INVALID_HANDLE, tmp_);
  try {
    const HANDLE h = reinterpret_cast<HANDLE>(handle_);
    if (!FlushFileBuffers(h)) _fail(GetLastError(), tmp_);
    // Cleared before CloseHandle, so that _discard does not close the handle again if the call
    // fails.
    handle_ = -1;
    if (!CloseHandle(h)) _fail(GetLastError(), tmp_);
    for (int attempt = 1;; ++attempt) {
      if (MoveFileExW(tmp_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) break;
      const DWORD code = GetLastError();
      // Only these two codes can mean that someone holds the target for a moment. A lasting
      // refusal, such as a read-only target, gives the same code and so goes through all the tries
      // before it is reported as EACCES.
      const bool held = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
      if (!held || attempt == kReplaceTries) _fail(code, target_);
      Sleep(kReplaceRetryEvery_ms);
    }
  } catch (...) {
    _discard();
    throw;
  }
  // The temporary name has become the target, so the destructor has nothing left to delete.
  committed_ = true;
}

void atomic_write(const fs::path& target, std::string_view bytes) {
  AtomicFile f(target);
  f.write(bytes);
  f.commit();
}

std::string read_file(const fs::path& path) {
  OwnedHandle f;
  f.h = _open(path, GENERIC_READ, OPEN_EXISTING);
  if (f.h == INVALID_HANDLE_VALUE) _fail(GetLastError(), path);
  LARGE_INTEGER size{};
  // An unknown size counts as 0, which only means that nothing is reserved; the content is still
  // read to its end.
  const std::uint64_t expected = GetFileSizeEx(f.h, &size) && size.QuadPart > 0 ? static_cast<std::uint64_t>(size.QuadPart) : 0;
  return _read_rest(f.h, path, expected, UINT64_MAX);
}

std::string read_regular_file(const fs::path& path, std::uint64_t max_bytes) {
  OwnedHandle f;
  f.h = _open(path, GENERIC_READ, OPEN_EXISTING);
  if (f.h == INVALID_HANDLE_VALUE) _fail(GetLastError(), path);
  // A pipe, console or other device in the file's place is never read.
  if (GetFileType(f.h) != FILE_TYPE_DISK) throw FsError(os_error_text(EINVAL, path), EINVAL);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(f.h, &info)) _fail(GetLastError(), path);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) throw FsError(os_error_text(EINVAL, path), EINVAL);
  // The size comes in two 32-bit halves: high 1 and low 5 give 4294967296 + 5 = 4294967301.
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // Refuses an oversized file before reading any of it; _read_rest applies the same bound again to
  // what it really reads.
  if (size > max_bytes) throw FsError(os_error_text(EFBIG, path), EFBIG);
  return _read_rest(f.h, path, size, max_bytes);
}

void write_file(const fs::path& path, std::string_view bytes) { _write_with(path, bytes, GENERIC_WRITE, CREATE_ALWAYS); }

void append_file(const fs::path& path, std::string_view bytes) {
  // FILE_APPEND_DATA without the general write right makes the system put each write at the end of
  // the file; OPEN_ALWAYS creates a missing file and keeps the content of an existing one.
  _write_with(path, bytes, FILE_APPEND_DATA, OPEN_ALWAYS);
}

// Unlike the readers and writers above, it returns null on failure instead of throwing. The mode
// is widened character by character, which suits the ASCII letters that modes consist of.
std::FILE* open_c_file(const fs::path& path, const char* mode) {
  const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
  return _wfopen(path.c_str(), wide_mode.c_str());
}

FileReader::FileReader(const fs::path& path)
    : path_(path), handle_(reinterpret_cast<std::intptr_t>(_open(path, GENERIC_READ, OPEN_EXISTING))) {
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  if (h == INVALID_HANDLE_VALUE) _fail(GetLastError(), path);
  LARGE_INTEGER size{};
  // The code is taken before CloseHandle can change the last error. Something other than a disk
  // file gets ERROR_DIRECTORY, which _errno_for turns into ENOTDIR.
  const DWORD code = !GetFileSizeEx(h, &size) ? GetLastError() : (GetFileType(h) == FILE_TYPE_DISK ? 0 : ERROR_DIRECTORY);
  if (code != 0) {
    // The destructor does not run when the constructor throws, so the handle is closed here.
    CloseHandle(h);
    _fail(code, path);
  }
  size_ = static_cast<std::uint64_t>(size.QuadPart);
}

FileReader::~FileReader() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

// Each ReadFile names its own offset through OVERLAPPED, so the result does not depend on earlier
// reads. Fewer than n bytes come back only when the file ends first.
std::size_t FileReader::read_at(std::uint64_t offset, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    OVERLAPPED at{};
    const std::uint64_t pos = offset + got;
    // The offset is split into 32-bit halves: 4294967301 gives Offset 5 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(pos & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    const DWORD chunk = n - got > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n - got);
    DWORD read = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), out + got, chunk, &read, &at)) {
      const DWORD code = GetLastError();
      // A read that starts at or past the end fails with this code when an OVERLAPPED is given, so
      // it counts as the end and not as an error.
      if (code == ERROR_HANDLE_EOF) break;
      _fail(code, path_);
    }
    if (read == 0) break;
    got += read;
  }
  return got;
}

TempDir::TempDir(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = fs::current_path();
  for (int attempt = 0;; ++attempt) {
    // The process id separates processes, and the shared atomic counter separates threads that ask
    // within the same tick. Each retry takes a new counter value and so a new name.
    const fs::path p = base / path_from_utf8(std::string(prefix) + std::to_string(GetCurrentProcessId()) + "-" +
                                              std::to_string(GetTickCount64()) + "-" +
                                              std::to_string(counter.fetch_add(1)));
    if (CreateDirectoryW(p.c_str(), nullptr)) {
      path_ = p;
      return;
    }
    const DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS || attempt == 100) _fail(code, p);
  }
}

}  // namespace core
