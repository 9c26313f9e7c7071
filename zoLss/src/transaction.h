#pragma once
// A transaction under construction: its operations are serialised straight into the bytes of
// the one record that will commit them, so a commit writes that buffer as it is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "record_buffer.h"
#include "zoLss/lss.h"

namespace norv {

// One operation of a transaction record. Plain value type.
struct TxnOp {
  std::uint64_t seid = 0;
  std::uint64_t at = 0;    // offset of a write's bytes in the record; 0 for a deletion
  std::uint32_t size = 0;  // bytes written
  std::uint32_t crc = 0;   // CRC-32C of those bytes
  bool IsDelete() const { return at == 0; }
};
static_assert(std::is_trivially_copyable_v<TxnOp>, "kept as bytes in a RecordBuffer");

// The record of a transaction: kRecordHeaderSize bytes of room for the header, then its
// operations in the order given (a later one on the same element replaces an earlier one when
// the record is applied). The record's checksum is taken when it is committed.
// Plain value type; the store recycles the buffers of committed transactions.
struct TxnRecord {
  RecordBuffer bytes;
  RecordBuffer ops;  // TxnOp values, in the order of their operations
  bool elementTooLarge = false;
  // Empties the record, keeping the capacity of its buffers.
  void Reset();
  void AddOp(const TxnOp& op) { ops.Append(&op, sizeof op); }
  std::size_t NumOps() const { return ops.size() / sizeof(TxnOp); }
  const TxnOp& Op(std::size_t i) const {
    return reinterpret_cast<const TxnOp*>(ops.data())[i];  // mapped memory: aligned
  }
};

// What a transaction needs from its store. Every call may come from any thread.
class TransactionSink {
 public:
  // Commits `rec` (at least one operation, or none with `flush`) as one unit. Throws
  // FileException or NorvSystemException; nothing of `rec` is then visible.
  virtual void CommitRecord(TxnRecord& rec, bool flush) = 0;
  // Empty buffers for a new transaction, recycled from a committed one where possible.
  virtual TxnRecord TakeRecord() = 0;
  // Hands the buffers of a finished transaction back.
  virtual void ReturnRecord(TxnRecord&& rec) = 0;

 protected:
  ~TransactionSink() = default;
};

class ElementStream;

// ILssTransaction over a TxnRecord. One thread at a time, like every transaction.
//
// At most one element stream writes straight into the record: the one opened while no other
// stream of the transaction was open. Opening a second stream while it is open moves the
// first one's bytes to a buffer of its own; buffered streams append their operation when they
// close, so operations keep the order in which their streams closed.
class Transaction final : public ILssTransaction {
 public:
  explicit Transaction(TransactionSink* sink);
  void Close() override;
  void RequestFlushToDisk() override { flush_ = true; }
  ICloseableOutputStream* WriteSerialElement(Seid seid) override;
  void DeleteSerialElement(Seid seid) override;
  void Abort() override;

  // Called by ElementStream.
  TxnRecord& record() { return rec_; }
  // The stream writing into the record from `at` (its operation header) on has closed.
  void FinishDirect(Seid seid, std::size_t at);
  // A buffered stream has closed with these bytes.
  void FinishBuffered(Seid seid, const std::string& bytes);
  // Takes back closed stream `s`: kept for the next element, or deleted.
  void Recycle(ElementStream* s);

 private:
  ~Transaction() override;
  // Appends a write operation header with `size` in its length field; returns its offset.
  std::size_t AppendWriteHeader(Seid seid, std::uint32_t size);
  void AddWrite(Seid seid, std::size_t headerAt, std::size_t size);
  // A stream for `seid`: the kept one when there is one, else a new one.
  ElementStream* NewStream(Seid seid, std::size_t headerAt);

  TransactionSink* const sink_;
  TxnRecord rec_;
  ElementStream* direct_ = nullptr;  // the open stream writing into rec_, if any
  int openStreams_ = 0;
  ElementStream* spare_ = nullptr;  // owned: a closed stream kept for the next element
  bool flush_ = false;
};

}  // namespace norv
