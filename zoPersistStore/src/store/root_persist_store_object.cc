#include "store/root_persist_store_object.h"

#include "zoPersistStore/outside/zo_utils.h"
#include "zoPersistStore/store/damaged_record_exception.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv {

namespace {
constexpr int kRootSchema = 2;
}  // namespace

void RootPersistStoreObject::Read(ILogStructuredStore& lss,
                                  const ClassNameTranslationTable* table) {
  AutoCloser<IContiguousSerialElement> element(lss.OpenSerialElement(kSeid));
  if (!element) throw NorvSystemException("PersistStore is missing root object");
  const auto [data, size] = element->GetBuffer();
  InputArchive ar(data, static_cast<std::size_t>(size));
  auto corrupt = [size = size] {
    ThrowDamagedRecord(DamagedRecordException("PersistStore root object is corupt"),
                       {OID(kSeid), "root store record", {}, 0, static_cast<std::int64_t>(size)});
  };
  try {
    Deserialise(ar, table);
  } catch (const InputArchiveOverrunException&) {
    corrupt();
  } catch (const BadVariableLengthException&) {
    // A record cut inside a compressed count or id.
    corrupt();
  }
  if (!ar.AtEnd()) corrupt();
  element.Release()->Close();
  // A class-name translation changed the record. A store opened for reading only keeps the
  // translation in memory; its file is never written.
  if (IsDirty() && !lss.IsReadOnly()) {
    ILssTransaction* txn = lss.OpenTransaction();
    try {
      WriteIfDirty(*txn);
    } catch (...) {
      txn->Abort();
      throw;
    }
    txn->Close();
  }
}

void RootPersistStoreObject::Deserialise(InputArchive& ar, const ClassNameTranslationTable* table) {
  int schema = 0;
  DeserialiseSchema(ar, kRootSchema, schema);
  bool renamed = false;
  cidMap_.Deserialise(ar, table, renamed);
  if (renamed) MarkDirty();
  oidHigh_ = ar.ReadFixed32();
  if (schema >= 2) typeOpsMap_.Deserialise(ar);
}

bool RootPersistStoreObject::WriteIfDirty(ILssTransaction& txn) const {
  // Cleared before writing: an id added meanwhile sets the flag again for the next write.
  if (!dirty_.exchange(false, std::memory_order_acq_rel)) return false;
  try {
    // Closed on every path; a failed write aborts the transaction that holds the bytes.
    AutoCloser<ICloseableOutputStream> stream(txn.WriteSerialElement(kSeid));
    {
      Archive ar(stream.get());
      Serialise(ar);
    }
    stream.Release()->Close();
  } catch (...) {
    dirty_.store(true, std::memory_order_release);
    throw;
  }
  return true;
}

void RootPersistStoreObject::Serialise(Archive& ar) const {
  SerialiseSchema(ar, kRootSchema);
  cidMap_.Serialise(ar);
  ar.WriteFixed32(oidHigh_);
  typeOpsMap_.Serialise(ar);
}

}  // namespace norv
