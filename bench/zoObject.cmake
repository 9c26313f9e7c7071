norv_add_bench(NAME zoObject_bench SOURCES zoObject_bench.cc DEPS zoObject)
