#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "file.h"
#include "zoLss/lss_exceptions.h"
#include "zoUtils/string_stream.h"
#include "zoUtils/tracer.h"

namespace norv {

IFile::~IFile() = default;

namespace {

[[noreturn]] void ThrowErrno(const char* what, const xstring& path, int err) {
  StringStream s;
  s << "zoLss: " << what << " failed on '" << path << "': " << strerror(err);
  throw FileException(s.str(), err);
}

constexpr std::uint64_t kDirectAlign = kFileBlockSize;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<char[], FreeDeleter>;

AlignedBuffer AllocateAligned(std::size_t size, const xstring& path) {
  void* p = nullptr;
  if (::posix_memalign(&p, kDirectAlign, std::max<std::size_t>(size, kDirectAlign)) != 0) {
    ThrowErrno("aligned allocation", path, ENOMEM);
  }
  return AlignedBuffer(static_cast<char*>(p));
}

// A file descriptor with positioned I/O. With `direct` (O_DIRECT set) every transfer goes
// through aligned buffers: reads cover the aligned blocks around the bytes asked for, writes
// merge the bytes around theirs into whole blocks (the last block written is kept, since the
// next append usually starts in it).
class PosixFile final : public IFile {
 public:
  PosixFile(xstring path, int fd, bool direct) : path_(std::move(path)), fd_(fd), direct_(direct) {}
  ~PosixFile() override { ::close(fd_); }  // closing releases the flock

  std::size_t ReadAt(std::uint64_t offset, void* data, std::size_t size) override {
    if (!direct_) return ReadRaw(offset, data, size);
    if (size <= kWindowSize / 2) return ReadThroughWindow(offset, data, size);
    return ReadDirect(offset, data, size);
  }
  std::size_t ReadAtOnce(std::uint64_t offset, void* data, std::size_t size) override {
    if (!direct_) return ReadRaw(offset, data, size);
    return ReadDirect(offset, data, size);
  }
  void WriteAt(std::uint64_t offset, const void* data, std::size_t size) override {
    if (!direct_) return WriteRaw(offset, data, size);
    if (size == 0) return;
    // Odd while the write is under way, so that no window read before its end is used after.
    writeGeneration_.fetch_add(1);
    struct EndOfWrite {
      std::atomic<std::uint64_t>& generation;
      ~EndOfWrite() { generation.fetch_add(1); }
    } endOfWrite{writeGeneration_};
    WriteDirect(offset, data, size);
  }
  void WriteDirect(std::uint64_t offset, const void* data, std::size_t size) {
    const std::uint64_t start = offset / kDirectAlign * kDirectAlign;
    const std::uint64_t end = (offset + size + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
    const std::size_t len = static_cast<std::size_t>(end - start);
    if (len > 2 * kDirectAlign &&
        (reinterpret_cast<std::uintptr_t>(data) - offset) % kDirectAlign == 0) {
      return WriteDirectInPlace(offset, static_cast<const char*>(data), size);
    }
    AlignedBuffer buf = AllocateAligned(len, path_);
    if (offset != start) LoadBlock(start, buf.get());
    if (offset + size != end && (end - kDirectAlign != start || offset == start)) {
      LoadBlock(end - kDirectAlign, buf.get() + len - kDirectAlign);
    }
    std::memcpy(buf.get() + (offset - start), data, size);
    lastBlockAt_ = kNoBlock;  // unknown while the write is under way
    WriteRaw(start, buf.get(), len);
    if (!lastBlock_) lastBlock_ = AllocateAligned(kDirectAlign, path_);
    std::memcpy(lastBlock_.get(), buf.get() + len - kDirectAlign, kDirectAlign);
    lastBlockAt_ = end - kDirectAlign;
  }
  // WriteDirect for bytes that lie in memory as they will in the file's blocks: the whole
  // blocks among them are written from where they are; only the partial first and last
  // blocks are merged in bounce blocks.
  void WriteDirectInPlace(std::uint64_t offset, const char* data, std::size_t size) {
    const std::uint64_t headEnd = (offset + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
    const std::uint64_t tailStart = (offset + size) / kDirectAlign * kDirectAlign;
    if (!headBlock_) headBlock_ = AllocateAligned(kDirectAlign, path_);
    if (!lastBlock_) lastBlock_ = AllocateAligned(kDirectAlign, path_);
    iovec iov[3];
    int n = 0;
    std::uint64_t at = offset;
    if (headEnd != offset) {
      at = headEnd - kDirectAlign;
      LoadBlock(at, headBlock_.get());
      std::memcpy(headBlock_.get() + (offset - at), data, headEnd - offset);
      iov[n++] = {headBlock_.get(), kDirectAlign};
    }
    iov[n++] = {const_cast<char*>(data + (headEnd - offset)),
                static_cast<std::size_t>(tailStart - headEnd)};
    const bool partialTail = tailStart != offset + size;
    if (partialTail) {
      // lastBlock_ is free to serve as the bounce block: it becomes the last block written.
      if (tailStart != lastBlockAt_) LoadBlock(tailStart, lastBlock_.get());
      std::memcpy(lastBlock_.get(), data + (tailStart - offset), offset + size - tailStart);
      iov[n++] = {lastBlock_.get(), kDirectAlign};
    }
    lastBlockAt_ = kNoBlock;  // unknown while the write is under way
    WriteRawV(at, iov, n);
    if (!partialTail) {
      std::memcpy(lastBlock_.get(), data + (tailStart - kDirectAlign - offset), kDirectAlign);
    }
    lastBlockAt_ = tailStart - (partialTail ? 0 : kDirectAlign);
  }
  void Sync() override {
    if (::fdatasync(fd_) != 0) ThrowErrno("fdatasync", path_, errno);
  }
  void Truncate(std::uint64_t size) override {
    lastBlockAt_ = kNoBlock;
    writeGeneration_.fetch_add(2);
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) ThrowErrno("ftruncate", path_, errno);
  }
  std::uint64_t Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) ThrowErrno("fstat", path_, errno);
    return static_cast<std::uint64_t>(st.st_size);
  }
  const xstring& Path() const override { return path_; }
  bool IsDirect() const override { return direct_; }
  // SEEK_DATA and SEEK_HOLE: a file system may report a hole as data, never data as a hole. The
  // descriptor's offset, which they move, is used by nothing else (all transfers are
  // positioned).
  std::pair<std::uint64_t, std::uint64_t> NextDataRange(std::uint64_t offset,
                                                        std::uint64_t limit) override {
    if (offset >= limit) return {limit, limit};
    const off_t data = ::lseek(fd_, static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0) {
      // ENXIO: no data at or after `offset`. Anything else (a file system without the
      // operation): all of it may be data.
      return errno == ENXIO ? std::pair<std::uint64_t, std::uint64_t>{limit, limit}
                            : std::pair<std::uint64_t, std::uint64_t>{offset, limit};
    }
    const auto begin = std::min(static_cast<std::uint64_t>(data), limit);
    if (begin == limit) return {limit, limit};
    const off_t hole = ::lseek(fd_, data, SEEK_HOLE);
    const std::uint64_t end = hole < 0 ? limit : std::min(static_cast<std::uint64_t>(hole), limit);
    return {begin, end > begin ? end : limit};
  }

 private:
  static constexpr std::uint64_t kNoBlock = ~std::uint64_t{0};
  // Small direct reads are served from one aligned window of the file read in one transfer,
  // so that reading neighbouring elements one by one costs one device read per window, not
  // one per element.
  static constexpr std::size_t kWindowSize = 256 * 1024;

  std::size_t ReadThroughWindow(std::uint64_t offset, void* data, std::size_t size) {
    std::lock_guard<std::mutex> g(windowMu_);
    const std::uint64_t generation = writeGeneration_.load();
    const bool valid = window_ && generation % 2 == 0 && windowGeneration_ == generation;
    if (!valid || offset < windowAt_ || offset + size > windowAt_ + windowBytes_) {
      if (generation % 2 != 0) {
        return ReadDirect(offset, data, size);  // a write is under way: nothing to keep
      }
      if (!window_) window_ = AllocateAligned(kWindowSize, path_);
      windowAt_ = offset / kDirectAlign * kDirectAlign;
      FillWindow();
      windowGeneration_ = generation;
      if (offset + size > windowAt_ + windowBytes_) {
        // The end of the file: what there is.
        if (offset >= windowAt_ + windowBytes_) return 0;
        const std::size_t n = static_cast<std::size_t>(windowAt_ + windowBytes_ - offset);
        CopyFromWindow(offset, data, n);
        return n;
      }
    }
    CopyFromWindow(offset, data, size);
    return size;
  }

  // Reads the window at windowAt_. When the window ends in file space never written (a hole:
  // the unused rest of a log run, typically), only the blocks before the hole are read; the
  // rest is known to read as zeros and is not stored. The kernel then neither zeroes those
  // bytes into the window nor faults in its pages for them.
  void FillWindow() {  // under windowMu_
    const std::uint64_t windowEnd = windowAt_ + kWindowSize;
    std::size_t toRead = kWindowSize;
    const auto data = NextDataRange(windowAt_, windowEnd);
    if (data.second < windowEnd && NextDataRange(data.second, windowEnd).first == windowEnd) {
      toRead = static_cast<std::size_t>((data.second - windowAt_ + kDirectAlign - 1) /
                                        kDirectAlign * kDirectAlign);
    }
    windowStored_ = ReadRaw(windowAt_, window_.get(), toRead);
    windowBytes_ = windowStored_;
    if (windowStored_ == toRead && toRead < kWindowSize) {
      const std::uint64_t fileSize = Size();
      windowBytes_ = fileSize <= windowAt_ + windowStored_
                         ? windowStored_
                         : static_cast<std::size_t>(std::min(fileSize, windowEnd) - windowAt_);
    }
  }

  // Copies window bytes [offset, offset + n), all within the window: those stored, then zeros.
  void CopyFromWindow(std::uint64_t offset, void* data, std::size_t n) {  // under windowMu_
    const auto at = static_cast<std::size_t>(offset - windowAt_);
    const std::size_t stored = at < windowStored_ ? std::min(n, windowStored_ - at) : 0;
    std::memcpy(data, window_.get() + at, stored);
    std::memset(static_cast<char*>(data) + stored, 0, n - stored);
  }

  std::size_t ReadDirect(std::uint64_t offset, void* data, std::size_t size) {
    // Whole blocks into memory aligned like them: read in place.
    if (offset % kDirectAlign == 0 && size % kDirectAlign == 0 &&
        reinterpret_cast<std::uintptr_t>(data) % kDirectAlign == 0) {
      return ReadRaw(offset, data, size);
    }
    const std::uint64_t start = offset / kDirectAlign * kDirectAlign;
    const std::uint64_t end = (offset + size + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
    AlignedBuffer buf = AllocateAligned(static_cast<std::size_t>(end - start), path_);
    std::size_t got = ReadRaw(start, buf.get(), static_cast<std::size_t>(end - start));
    if (got <= offset - start) return 0;
    std::size_t n = std::min<std::size_t>(size, got - static_cast<std::size_t>(offset - start));
    std::memcpy(data, buf.get() + (offset - start), n);
    return n;
  }

  // The current bytes of the aligned block at `at` (zeros past the end of the file) into the
  // aligned `out`.
  void LoadBlock(std::uint64_t at, char* out) {
    if (at == lastBlockAt_) {
      std::memcpy(out, lastBlock_.get(), kDirectAlign);
      return;
    }
    std::size_t got = ReadRaw(at, out, kDirectAlign);
    std::memset(out + got, 0, kDirectAlign - got);
  }

  std::size_t ReadRaw(std::uint64_t offset, void* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::pread(fd_, static_cast<char*>(data) + done, size - done,
                          static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        ThrowErrno("read", path_, errno);
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
      // A direct read that ends in the middle of a block has met the end of the file.
      if (direct_ && done % kDirectAlign != 0) break;
    }
    return done;
  }
  void WriteRaw(std::uint64_t offset, const void* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::pwrite(fd_, static_cast<const char*>(data) + done, size - done,
                           static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        ThrowErrno("write", path_, errno);
      }
      done += static_cast<std::size_t>(n);
    }
  }

  // Writes the buffers `iov[0..n)` one after the other from `offset` on, whatever the number
  // of bytes each pwritev call takes.
  void WriteRawV(std::uint64_t offset, iovec* iov, int n) {
    while (n > 0) {
      ssize_t done = ::pwritev(fd_, iov, n, static_cast<off_t>(offset));
      if (done < 0) {
        if (errno == EINTR) continue;
        ThrowErrno("write", path_, errno);
      }
      offset += static_cast<std::uint64_t>(done);
      auto left = static_cast<std::size_t>(done);
      while (n > 0 && left >= iov->iov_len) {
        left -= iov->iov_len;
        ++iov;
        --n;
      }
      if (n > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + left;
        iov->iov_len -= left;
      }
    }
  }

  xstring path_;
  int fd_;
  const bool direct_;
  // Writer side only (WriteAt and Truncate are called by one thread at a time): a copy of the
  // last block written and its offset.
  AlignedBuffer lastBlock_;
  std::uint64_t lastBlockAt_ = kNoBlock;
  AlignedBuffer headBlock_;  // the bounce block of a write's partial first block
  // Bumped at the start and at the end of every write and truncation (odd while one is under
  // way): a window read at one even value holds the file as it was at that value.
  std::atomic<std::uint64_t> writeGeneration_{0};
  std::mutex windowMu_;
  AlignedBuffer window_;                // guarded by windowMu_
  std::uint64_t windowAt_ = 0;          // guarded by windowMu_
  std::size_t windowBytes_ = 0;         // guarded by windowMu_; the bytes the window covers
  std::size_t windowStored_ = 0;        // guarded by windowMu_; of them, those read (then zeros)
  std::uint64_t windowGeneration_ = 1;  // guarded by windowMu_; odd: no window
};

}  // namespace

std::unique_ptr<IFile> OpenPosixFile(const xstring& path, int flags, int lockMode, bool direct) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) ThrowErrno("open", path, errno);
  if (lockMode != 0) {
    if (::flock(fd, (lockMode == 2 ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) {
        StringStream s;
        s << "zoLss: '" << path << "' is locked by another " << (lockMode == 2 ? "user" : "writer")
          << " of the store";
        throw FileException(s.str(), err);
      }
      ThrowErrno("flock", path, err);
    }
  }
  // O_DIRECT is set after the open, so that a file system refusing it (tmpfs, some network
  // file systems) leaves a plainly opened file behind.
  if (direct && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_DIRECT) != 0) {
    int err = errno;
    direct = false;
    TracerX t;
    t << "zoLss: '" << path << "': the file system refuses unbuffered I/O (" << strerror(err)
      << "); the store file uses the page cache\n";
  }
  return std::make_unique<PosixFile>(path, fd, direct);
}

}  // namespace norv
