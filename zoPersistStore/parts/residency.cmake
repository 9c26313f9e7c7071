# Residency and binding: the resident object table and persistent references.
list(APPEND ZOPS_SOURCES
  src/residency/prefbase.cc
  src/residency/rot.cc)
