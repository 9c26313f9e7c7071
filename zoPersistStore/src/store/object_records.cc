// Object records: an object becomes its stored record and back.

#include "identity/oid_serialisation.h"
#include "store/persist_store_parts.h"
#include "zoPersistStore/store/persist_store.h"
#include "zoPersistStore/store/store_exceptions.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv {

namespace {

[[noreturn]] void ThrowBadRecord(OID oid, const ReflectedClass* rc, std::int64_t cid,
                                 std::size_t size, std::size_t read) {
  StringStream text;
  text << "Error deserialising object oid=" << oid;
  if (rc != nullptr) text << " class=" << rc->GetName();
  text << " cid=" << cid << " size=" << static_cast<unsigned long long>(size)
       << " read=" << static_cast<unsigned long long>(read);
  ThrowDamagedRecord(DeserialisePersistentObjectException(text.str(), oid),
                     {oid, "object", rc != nullptr ? rc->GetName() : xstring(), cid,
                      static_cast<std::int64_t>(size)});
}

}  // namespace

void PersistStore::DynCreateSerialise(Archive& ar, ptr<const IPersistable> p) {
  ClassIdCache cache;
  SerialiseObjectRecord(*this, ar, p, cache);
}

void SerialiseObjectRecord(PersistStore& store, Archive& ar, ptr<const IPersistable> p,
                           ClassIdCache& cache) {
  if (!p) {
    SerialiseVariableLengthUint(ar, 0);
    return;
  }
  const ReflectedClass& rc = p.table()->GetReflectedClass(p.object());
  if (cache.rc != &rc) {
    cache.cid = store.GetCid(rc);
    cache.rc = &rc;
  }
  const std::int64_t cid = cache.cid;
  SerialiseVariableLengthUint(ar, static_cast<std::uint32_t>(cid));
  const std::uint64_t before = ar.TotalBytes();
  p.table()->Serialise(p.object(), ar);
  const auto size = static_cast<std::int64_t>(ar.TotalBytes() - before);
  if (cache.sizes != nullptr) {
    cache.sizes->Set(p, size);
  } else {
    SetPersistableSizeForGCEvictor(p, size);
  }
}

void PersistStore::DynCreateDeserialise(InputArchive& begin, const InputArchive& end,
                                        ptr<IPersistable>& out, OID oid, bool registerWithGc) {
  DeserialiseObjectRecord(*this, begin, end, out, oid, registerWithGc, nullptr);
}

void DeserialiseObjectRecord(PersistStore& store, InputArchive& begin, const InputArchive& end,
                             ptr<IPersistable>& out, OID oid, bool registerWithGc,
                             CSpace* into) {
  out = nullptr;
  const std::uint8_t* const first = begin.Position();
  const std::size_t size = static_cast<std::size_t>(end.Position() - first);
  // The object reads through a cursor bounded by the record, so a damaged record cannot make
  // it read foreign memory.
  InputArchive record(first, size);
  std::int64_t cid = 0;
  const ReflectedClass* rc = nullptr;
  try {
    cid = record.ReadVarUint32();
  } catch (const IException&) {
    ThrowBadRecord(oid, nullptr, cid, size, record.Offset());
  }
  if (cid != 0) {
    rc = &store.GetReflectedClass(cid);
    ptr<IObject> obj = rc->CreateInstance();
    if (!obj) {
      StringStream text;
      text << "Error deserialising object oid=" << oid << " class=" << rc->GetName()
           << " cid=" << cid << ": the class cannot create instances (no default constructor)";
      ThrowDamagedRecord(DeserialisePersistentObjectException(text.str(), oid),
                         {oid, "object", rc->GetName(), cid, static_cast<std::int64_t>(size)});
    }
    // The record's length gives the size the evictor counts: set before registration, it is
    // counted there, with the object, in one update of the space's total.
    const std::size_t payloadStart = record.Offset();
    SetEvictableObjectSizeInBytes(obj, static_cast<std::int64_t>(size - payloadStart));
    if (registerWithGc) {
      try {
        if (into != nullptr) {
          RegisterGcObject(into, obj);
        } else {
          RegisterGcObject(obj);
        }
      } catch (...) {
        obj.table()->Destroy(obj.object());  // not the collector's yet
        throw;
      }
    }
    ptr<IPersistable> po = qicast<IPersistable>(obj);
    if (!po) {
      if (!registerWithGc) obj.table()->Destroy(obj.object());
      throw TypeMismatchException(rc, &IPersistable::Reflected());
    }
    PersistObjState& state = po.table()->GetPersistObjState(po.object());
    state.oid = oid.GetValue();
    // A half-read object is dropped: destroyed now, or left to the collector as a transient
    // object (OID cleared) so that its collection touches no table of the OID.
    auto discard = [&] {
      if (registerWithGc) {
        state.oid = 0;
      } else {
        obj.table()->Destroy(obj.object());
      }
    };
    bool overran = false;
    try {
      po.table()->Deserialise(po.object(), record);
    } catch (const InputArchiveOverrunException&) {
      overran = true;
    } catch (const BadVariableLengthException&) {
      // Cut inside a compressed value (an OID, a reference, a count): as damaged as a record
      // cut anywhere else.
      overran = true;
    } catch (DamagedRecordException& e) {
      // Found by the class's own checks (a B+ tree node, a deque of OIDs): the report keeps its
      // type and text and learns which record it was.
      e.AddMissingDetails({oid, "object", rc->GetName(), cid, static_cast<std::int64_t>(size)});
      discard();
      throw;
    } catch (...) {
      discard();
      throw;
    }
    if (overran || !record.AtEnd()) {
      discard();
      ThrowBadRecord(oid, rc, cid, size, overran ? size + 1 : record.Offset());
    }
    out = po;  // read to the record's end: the size set above is the payload's
  }
  begin.SetPosition(first + record.Offset());
  if (!record.AtEnd()) ThrowBadRecord(oid, rc, cid, size, record.Offset());
}

ptr<IPersistable> PersistStore::TryLoadPOGivenOid(OID oid) {
  return LoadObjectRecord(*this, oid, nullptr);
}

ptr<IPersistable> LoadObjectRecord(PersistStore& store, OID oid, CSpace* into) {
  SerialElementBytes bytes;
  if (!store.GetLss()->ReadSerialElement(oid.AsSeid(), bytes)) return nullptr;
  const auto* first = static_cast<const std::uint8_t*>(bytes.data);
  InputArchive begin(first, bytes.size);
  InputArchive end(first, bytes.size);
  end.SetPosition(first + bytes.size);
  ptr<IPersistable> out;
  DeserialiseObjectRecord(store, begin, end, out, oid, true, into);
  return out;
}

ptr<IPersistable> PersistStore::AlwaysLoadPOGivenOid(OID oid) {
  ptr<IPersistable> po = TryLoadPOGivenOid(oid);
  if (!po) throw DerefDanglingOidException(oid);
  return po;
}

std::int64_t MeasurePersistableObjectSize(ptr<const IPersistable> po) {
  StreamLengthCounter counter;
  {
    Archive ar(&counter);
    po.table()->Serialise(po.object(), ar);
  }
  return counter.GetCount();
}

void SetPersistableSizeForGCEvictor(ptr<const IPersistable> po, std::int64_t size) {
  SetEvictableObjectSizeInBytes(po, size);
}

}  // namespace norv
