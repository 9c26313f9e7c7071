/*
 * Encodes and decodes the fixed-size record and segment headers in little-endian form, each sealed
 * by a CRC-32C over the bytes before its checksum field. The decoders refuse a header whose magic
 * or checksum does not match, leaving the output untouched in that case.
 */
#include "log_format.h"

#include <cstring>

#include "crc32c.h"

namespace norv {
namespace lss_format {

void EncodeRecordHeader(const RecordHeader& h, unsigned char* p) {
  Store32(p, kRecordMagic);
  Store32(p + 4, h.length);
  Store64(p + 8, h.seq);
  Store64(p + 16, h.durableSeq);
  Store32(p + 24, h.payloadCrc);
  // Stored last, since it covers every field written above.
  Store32(p + kRecordHeaderCrcOffset, Crc32c(p, kRecordHeaderCrcOffset));
}

bool DecodeRecordHeader(const unsigned char* p, RecordHeader& h) {
  if (Get32(p) != kRecordMagic) return false;
  if (Crc32c(p, kRecordHeaderCrcOffset) != Get32(p + kRecordHeaderCrcOffset)) return false;
  h.length = Get32(p + 4);
  h.seq = Get64(p + 8);
  h.durableSeq = Get64(p + 16);
  h.payloadCrc = Get32(p + 24);
  return true;
}

void EncodeSegmentHeader(const SegmentHeader& h, unsigned char* p) {
  // Bytes past the checksum field are written as zeros.
  std::memset(p, 0, kSegmentHeaderSize);
  Store32(p, kSegmentMagic);
  Store32(p + 4, h.span);
  Store64(p + 8, h.mssn);
  Store64(p + 16, h.prevMssn);
  Store32(p + kSegmentHeaderCrcOffset, Crc32c(p, kSegmentHeaderCrcOffset));
}

bool DecodeSegmentHeader(const unsigned char* p, SegmentHeader& h) {
  if (Get32(p) != kSegmentMagic) return false;
  if (Crc32c(p, kSegmentHeaderCrcOffset) != Get32(p + kSegmentHeaderCrcOffset)) return false;
  h.span = Get32(p + 4);
  h.mssn = Get64(p + 8);
  h.prevMssn = Get64(p + 16);
  // A header with span 0 or mssn 0 is refused although its fields were already filled in.
  return h.span >= 1 && h.mssn != 0;
}

}  // namespace lss_format
}  // namespace norv
