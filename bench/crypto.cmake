kelo_bench(crypto SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/crypto_bench.cpp DEPS kelo_crypto OpenSSL::Crypto)
