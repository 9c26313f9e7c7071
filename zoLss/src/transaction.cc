#include "transaction.h"

#include <cstring>

#include "crc32c.h"
#include "log_format.h"
#include "zoUtils/norv_system_exception.h"

namespace norv {

using namespace lss_format;

void TxnRecord::Reset() {
  bytes.Clear();
  bytes.Extend(kRecordHeaderSize);  // filled in at commit
  ops.Clear();
  elementTooLarge = false;
}

// The stream of one element write. Direct: its bytes go to the end of the transaction's record
// (after the operation header written when it opened); buffered: into `bytes_`.
class ElementStream final : public ICloseableOutputStream {
 public:
  ElementStream(Transaction* txn, Seid seid, std::size_t headerAt)
      : txn_(txn), seid_(seid), headerAt_(headerAt) {}

  // Reuses a closed stream of the same transaction for another element (a stream is one per
  // element, and most transactions write many: no allocation per element).
  void Reopen(Seid seid, std::size_t headerAt) {
    seid_ = seid;
    headerAt_ = headerAt;
    bytes_.clear();
  }

  void WriteStream(const void* data, ssize_t size) override {
    if (size < 0) throw NorvSystemException("zoLss: WriteStream with a negative size");
    const char* p = static_cast<const char*>(data);
    if (direct()) {
      txn_->record().bytes.Append(p, static_cast<std::size_t>(size));
    } else {
      bytes_.append(p, static_cast<std::size_t>(size));
    }
  }
  void FlushStream() override {}
  void Close() override {
    if (direct()) {
      txn_->FinishDirect(seid_, headerAt_);
    } else {
      txn_->FinishBuffered(seid_, bytes_);
    }
    txn_->Recycle(this);
  }

  // Only the transaction deletes a stream: the one it keeps for reuse, or one it does not keep.
  static void Delete(ElementStream* s) { delete s; }

  // Moves the bytes written so far out of the record into the stream's own buffer and takes
  // its operation header off the record (it is the record's last operation).
  void MoveToBuffer() {
    RecordBuffer& b = txn_->record().bytes;
    bytes_.assign(b.data() + headerAt_ + kWriteOpHeader, b.size() - headerAt_ - kWriteOpHeader);
    b.Truncate(headerAt_);
    headerAt_ = 0;
  }

 private:
  ~ElementStream() override = default;
  bool direct() const { return headerAt_ != 0; }

  Transaction* const txn_;
  Seid seid_;
  std::size_t headerAt_;  // offset of the operation header in the record; 0 when buffered
  std::string bytes_;     // the bytes of a buffered stream
};

Transaction::Transaction(TransactionSink* sink) : sink_(sink), rec_(sink->TakeRecord()) {
  rec_.Reset();
}

Transaction::~Transaction() {
  ElementStream::Delete(spare_);
  sink_->ReturnRecord(std::move(rec_));
}

ElementStream* Transaction::NewStream(Seid seid, std::size_t headerAt) {
  ElementStream* s = spare_;
  if (s == nullptr) return new ElementStream(this, seid, headerAt);
  spare_ = nullptr;
  s->Reopen(seid, headerAt);
  return s;
}

void Transaction::Recycle(ElementStream* s) {
  if (spare_ == nullptr) {
    spare_ = s;
  } else {
    ElementStream::Delete(s);
  }
}

void Transaction::Close() {
  if (openStreams_ != 0) {
    throw NorvSystemException("zoLss: transaction closed while an element stream is open");
  }
  struct Deleter {
    Transaction* t;
    ~Deleter() { delete t; }
  } deleter{this};
  sink_->CommitRecord(rec_, flush_);
}

void Transaction::Abort() { delete this; }

ICloseableOutputStream* Transaction::WriteSerialElement(Seid seid) {
  if (seid.IsNull()) throw NorvSystemException("zoLss: WriteSerialElement of the null Seid");
  if (direct_ != nullptr) {
    direct_->MoveToBuffer();
    direct_ = nullptr;
  }
  ElementStream* s;
  if (openStreams_ == 0) {
    s = NewStream(seid, AppendWriteHeader(seid, 0));
    direct_ = s;
  } else {
    s = NewStream(seid, 0);
  }
  ++openStreams_;
  return s;
}

void Transaction::DeleteSerialElement(Seid seid) {
  if (direct_ != nullptr) {
    direct_->MoveToBuffer();
    direct_ = nullptr;
  }
  unsigned char op[9];
  op[0] = kOpDelete;
  Store64(op + 1, seid.GetValue());
  rec_.bytes.Append(op, sizeof op);
  rec_.AddOp(TxnOp{seid.GetValue(), 0, 0, 0});
}

std::size_t Transaction::AppendWriteHeader(Seid seid, std::uint32_t size) {
  std::size_t at = rec_.bytes.size();
  auto* h = reinterpret_cast<unsigned char*>(rec_.bytes.Extend(kWriteOpHeader));
  h[0] = kOpWrite;
  Store64(h + 1, seid.GetValue());
  Store32(h + 9, size);
  return at;
}

void Transaction::FinishDirect(Seid seid, std::size_t at) {
  direct_ = nullptr;
  --openStreams_;
  AddWrite(seid, at, rec_.bytes.size() - at - kWriteOpHeader);
}

void Transaction::FinishBuffered(Seid seid, const std::string& bytes) {
  --openStreams_;  // no direct stream is open: it would be the only open stream
  std::size_t at = AppendWriteHeader(seid, 0);
  rec_.bytes.Append(bytes.data(), bytes.size());
  AddWrite(seid, at, bytes.size());
}

// The operation at `headerAt` is complete with `size` bytes: its length is filled in and the
// element's checksum taken while its bytes are fresh in the cache. The record's checksum is
// taken at commit, in one pass over the whole record.
void Transaction::AddWrite(Seid seid, std::size_t headerAt, std::size_t size) {
  if (size > kMaxPayloadSize) rec_.elementTooLarge = true;
  auto* h = reinterpret_cast<unsigned char*>(rec_.bytes.data() + headerAt);
  Store32(h + 9, static_cast<std::uint32_t>(size));
  const std::uint32_t crc = Crc32c(h + kWriteOpHeader, size);
  rec_.AddOp(
      TxnOp{seid.GetValue(), headerAt + kWriteOpHeader, static_cast<std::uint32_t>(size), crc});
}

}  // namespace norv
