#include "store/root_persist_store_object.h"

#include "zoPersistStore/outside/zo_utils.h"
#include "zoPersistStore/store/damaged_record_exception.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv {

namespace {
// Schema 3 adds the field-schema section. A store that holds no field schema is written as
// schema 2, byte for byte as before the section existed, so programs that read only up to
// schema 2 still read it.
constexpr int kRootSchema = 3;
constexpr int kRootSchemaWithoutFieldSchemas = 2;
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
  } catch (const BadRecordSchemaException&) {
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
  if (schema >= 3) cidMap_.DeserialiseFieldSchemas(ar);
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
  // A schema added meanwhile (after this test) marked the record dirty: the next write has it.
  const bool fieldSchemas = cidMap_.HasFieldSchemas();
  SerialiseSchema(ar, fieldSchemas ? kRootSchema : kRootSchemaWithoutFieldSchemas);
  cidMap_.Serialise(ar);
  ar.WriteFixed32(oidHigh_);
  typeOpsMap_.Serialise(ar);
  if (fieldSchemas) cidMap_.SerialiseFieldSchemas(ar);
}

}  // namespace norv
