# BLOB compression at every level beside plain zlib levels 1 and 6, on the golden texts and generated text.
kelo_bench(compress SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/compress_bench.cpp DEPS kelo_compress ZLIB::ZLIB)
target_compile_definitions(bench_compress PRIVATE KELO_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/../shared/testdata")
