# BLOB round trips of 1 MiB values at every level, beside SQLite and the level's coder alone.
kelo_bench(blob SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/blob_bench.cpp DEPS kelo_engine SQLite::SQLite3)
target_compile_definitions(bench_blob PRIVATE KELO_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/../shared/testdata")
