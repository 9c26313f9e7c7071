#pragma once
// Recomputes every checksum of a store file image, so that mutated images reach the decoders
// behind the checksums (superblock fields, checkpoint contents, segment headers, record
// operations) instead of stopping at the first checksum test.

#include <cstdint>
#include <string>
#include <vector>

namespace norv::fuzz {

// Where a structure's magic is found, its checksums are set to match its bytes: the file
// header; each run's segment header and the records after it (payload and header checksums),
// up to the first slot without a record magic; the element checksums of a checkpoint blob's
// index and the blob checksum of each superblock slot naming it; each slot's own checksum.
// Lengths and offsets that point outside the image are left alone. Returns the Seid values the
// image names (write operations of records, checkpoint index entries), at most `maxSeids`.
std::vector<std::uint64_t> RepairLssImage(std::string& image, std::size_t maxSeids);

}  // namespace norv::fuzz
