# The storage layer against the machine's limits: page and file throughput, plain and encrypted,
# as ratios to memcpy, raw file I/O and OpenSSL AES-256 measured in the same run.
kelo_bench(storage SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/storage_bench.cpp DEPS kelo_volume OpenSSL::Crypto)
