// Loads the given shared libraries with dlopen, in order, as a plugin or a language binding
// would: their thread-locals in the static TLS block must fit the loader's default reserve.
// Exits non-zero with the loader's message when one does not load.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (dlopen(argv[i], RTLD_NOW | RTLD_LOCAL) == nullptr) {
      std::fprintf(stderr, "dlopen %s: %s\n", argv[i], dlerror());
      return 1;
    }
  }
  return 0;
}
