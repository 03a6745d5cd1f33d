// fsutil.hpp: whole-file reads and crash-safe replacement of a file.
// atomic_write (whole bytes) and AtomicFile (written in pieces) write a temporary file in the
// target's folder, flush it to disk and rename it over the target: after a crash or a failed
// write either the old or the new content is there, never a torn file (a stray temporary file
// may remain after a crash). The temporary file has a fresh name ("<name>.<12 hex>.tmp") and
// is created exclusively, so no existing file or link is ever opened or replaced through it,
// and two writers of one target never share it. Thread-safe, for one target too: the last
// rename wins (on Windows a replace may instead fail with FsError while another is under way).
// Failures: FsError (a std::runtime_error) naming the path and the OS error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace core {

class FsError : public std::runtime_error {
 public:
  FsError(const std::string& what, int error_code) : std::runtime_error(what), error_code(error_code) {}
  int error_code;  // errno value, 0 when none
};

/// Writes `bytes` to a fresh temporary file beside `target`, flushes and syncs it, then
/// renames it over `target`. The folder must exist. On failure the temporary file is
/// removed and FsError is thrown; the target is untouched.
void atomic_write(const std::filesystem::path& target, std::string_view bytes);

/// A file replaced whole: pieces go to a fresh temporary file beside the target, commit()
/// flushes, syncs and renames it over the target. Dropped without commit() (an exception on
/// the way), the temporary file is removed and the target is untouched. Not thread-safe.
class AtomicFile {
 public:
  /// Creates the temporary file (O_CREAT|O_EXCL|O_NOFOLLOW, CREATE_NEW on Windows). The
  /// folder must exist. Throws FsError.
  explicit AtomicFile(std::filesystem::path target);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  /// Appends to the temporary file. Throws FsError (a full disk: ENOSPC).
  void write(std::string_view bytes);
  /// Makes the written bytes the target's content. Throws FsError; the target is then
  /// untouched and the temporary file gone.
  void commit();

  const std::filesystem::path& target() const { return target_; }
  /// The temporary file's path (gone after commit() or a failure).
  const std::filesystem::path& temporary() const { return tmp_; }

 private:
  void _discard() noexcept;

  std::filesystem::path target_;
  std::filesystem::path tmp_;
  std::intptr_t handle_;  // a descriptor on POSIX, a HANDLE on Windows; -1 when closed
  bool committed_ = false;
};

/// The whole file as bytes. Throws FsError when it cannot be opened or read.
std::string read_file(const std::filesystem::path& path);
/// The whole file, or nullopt when it cannot be read.
std::optional<std::string> try_read_file(const std::filesystem::path& path);
/// The whole content of a regular file (a link is followed) of at most `max_bytes`. Anything
/// else (a device, a FIFO, a folder, a larger file) throws FsError without reading it or
/// waiting on it: EINVAL for what is no regular file, EFBIG for the size.
std::string read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);
/// Writes (truncates) a file in place, no temporary. Throws FsError.
void write_file(const std::filesystem::path& path, std::string_view bytes);
/// Appends to a file, creating it. Throws FsError.
void append_file(const std::filesystem::path& path, std::string_view bytes);
/// std::fopen of a path (`mode` as fopen's, ASCII): _wfopen on Windows, so a path outside the
/// ANSI code page opens too. Null with errno set when it fails.
std::FILE* open_c_file(const std::filesystem::path& path, const char* mode);

/// A regular file opened for reads at given offsets (the history's backward walk). Not
/// thread-safe; distinct readers of one file are.
class FileReader {
 public:
  /// Throws FsError: error_code ENOENT for a missing file; a folder or device fails too.
  explicit FileReader(const std::filesystem::path& path);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  /// The size when the file was opened.
  std::uint64_t size() const { return size_; }
  /// Up to `n` bytes at `offset` into `out`; fewer at the end of the file, 0 past it.
  /// Throws FsError.
  std::size_t read_at(std::uint64_t offset, char* out, std::size_t n);

 private:
  std::filesystem::path path_;
  std::intptr_t handle_;  // a descriptor on POSIX, a HANDLE on Windows
  std::uint64_t size_ = 0;
};

/// The line end of Windows text files; text files the engine writes end their lines as the
/// platform's text-mode writes do (kLineEnd).
inline constexpr std::string_view kCrLf = "\r\n";
#ifdef _WIN32
inline constexpr std::string_view kLineEnd = kCrLf;
#else
inline constexpr std::string_view kLineEnd = "\n";
#endif

/// `text` with each "\n" written as `line_end`.
inline std::string with_line_ends(std::string text, std::string_view line_end = kLineEnd) {
  if (line_end == "\n") return text;
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n') out += line_end;
    else out += c;
  }
  return out;
}

/// Python-like OS error text: "[Errno 2] No such file or directory: '/x/y'".
std::string os_error_text(int error_code, const std::filesystem::path& path);

/// A fresh, empty folder under the system temporary folder, removed with everything in it
/// when the object goes away. For tests and scratch work.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "quillory-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }
  /// Writes a file below the folder (creating sub-folders) and returns its path.
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

}  // namespace core
