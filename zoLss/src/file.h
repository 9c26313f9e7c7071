#pragma once
// The small file interface through which every byte of the store file passes, so that tests
// can inject I/O errors, short writes and crashes (see tests/fault_file.h).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "zoUtils/export.h"
#include "zoUtils/xstring.h"

namespace norv {

// Transfers of a file opened unbuffered (O_DIRECT): offsets, lengths and buffer addresses are
// multiples of this. Bytes handed to WriteAt that lie at the same offset within a block of
// memory as within a block of the file are written from where they are.
constexpr std::size_t kFileBlockSize = 4096;

// Thread-safety: ReadAt and Sync may run concurrently with everything (the store's flusher
// syncs while commits write); WriteAt and Truncate are called by one thread at a time (the
// store's commit lock).
class NORV_API IFile {
 public:
  virtual ~IFile();
  // Reads exactly `size` bytes at `offset`; returns the number read (less only at end of file).
  // Throws FileException on an I/O error.
  virtual std::size_t ReadAt(std::uint64_t offset, void* data, std::size_t size) = 0;
  // ReadAt for bytes whose neighbours are not read next (a checkpoint read at open): an
  // unbuffered file reads just their blocks and keeps its read window for the reads around
  // the ones before.
  virtual std::size_t ReadAtOnce(std::uint64_t offset, void* data, std::size_t size) {
    return ReadAt(offset, data, size);
  }
  // Writes all bytes at `offset` or throws FileException (some prefix may have landed).
  virtual void WriteAt(std::uint64_t offset, const void* data, std::size_t size) = 0;
  virtual void Sync() = 0;
  virtual void Truncate(std::uint64_t size) = 0;
  virtual std::uint64_t Size() = 0;
  virtual const xstring& Path() const = 0;
  // Whether transfers bypass the OS page cache (O_DIRECT).
  virtual bool IsDirect() const { return false; }
  // The first range [begin, end) within [offset, limit) that may hold bytes other than zero;
  // everything in [offset, begin) reads as zeros, and begin == limit when all of [offset,
  // limit) does. A file that cannot tell answers [offset, limit). Any thread, like ReadAt; used
  // to skip the never-written space (holes) of a sparse file without reading it.
  virtual std::pair<std::uint64_t, std::uint64_t> NextDataRange(std::uint64_t offset,
                                                                std::uint64_t limit) {
    return {offset, limit};
  }
};

// Opens a POSIX file; `flags` are open(2) flags. Takes an flock: exclusive when `lockMode` is
// 2, shared when 1, none when 0, and refuses with FileException when it is held elsewhere.
// `direct` asks for O_DIRECT; where the file system refuses it, the file is used buffered and
// a trace message says so.
NORV_API std::unique_ptr<IFile> OpenPosixFile(const xstring& path, int flags, int lockMode,
                                              bool direct = false);

}  // namespace norv
