#pragma once
// Helpers shared by the store-core tests: a scratch directory per test, reflected test classes
// and raw access to a store file's elements.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "zoLss/lss.h"
#include "zoObject/reflected_class.h"

namespace norv::test {

// A fresh directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zops_test_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A class object that is not registered anywhere: enough for id maps, which match by name.
inline ReflectedClassInfo ClassInfo(const std::string& name) {
  ReflectedClassInfo info;
  info.name = name;
  info.size = 8;
  return info;
}

// The bytes of one element of a closed store file, or "<none>".
inline std::string ReadRaw(const std::string& path, Seid seid) {
  bool created = false;
  ILogStructuredStore* lss =
      CreateOrOpenLSS(path.c_str(), nullptr, created, OM_OPEN_EXISTING_READ_ONLY, LssSettings());
  std::string bytes = "<none>";
  if (IContiguousSerialElement* e = lss->OpenSerialElement(seid)) {
    auto [p, n] = e->GetBuffer();
    bytes.assign(static_cast<const char*>(p), static_cast<std::size_t>(n));
    e->Close();
  }
  lss->Close();
  return bytes;
}

// Replaces one element of a closed store file.
inline void WriteRaw(const std::string& path, Seid seid, const std::string& bytes) {
  bool created = false;
  ILogStructuredStore* lss =
      CreateOrOpenLSS(path.c_str(), nullptr, created, OM_OPEN_EXISTING, LssSettings());
  ILssTransaction* txn = lss->OpenTransaction();
  if (bytes == "<none>") {
    txn->DeleteSerialElement(seid);
  } else {
    ICloseableOutputStream* s = txn->WriteSerialElement(seid);
    s->WriteStream(bytes.data(), static_cast<ssize_t>(bytes.size()));
    s->Close();
  }
  txn->Close();
  lss->Close();
}

}  // namespace norv::test
