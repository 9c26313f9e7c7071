/*
 * Evicts the bind's two members, result and po, and prints them as MAsyncBind(result,object).
 */
#include "zoPersistStore/residency/async_bind.h"

namespace norv {

void MAsyncBind::EvictDgsNodes() const {
  DataSourceEvict(&result);
  DataSourceEvict(&po);
}

xostream& operator<<(xostream& os, const MAsyncBind& b) {
  os << "MAsyncBind(" << static_cast<int>(b.result) << "," << b.po.object() << ")";
  return os;
}

}  // namespace norv
