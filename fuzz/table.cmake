# Readers of stored table bytes: the table and field headers of T.dat (both layouts), a whole
# small table opened and checked, T.idx of a fixed table, T.bif with T.bdf (both layouts), and the
# filter language over a fixed table. Seeds come from fuzz_table_seeds (run first, as a fixture) in
# the build tree's seeds_<target> folders.
add_executable(fuzz_table_seeds ${CMAKE_CURRENT_SOURCE_DIR}/table_seeds.cpp)
target_link_libraries(fuzz_table_seeds PRIVATE kelo_engine)
add_test(NAME fuzz_table_seeds COMMAND fuzz_table_seeds ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(fuzz_table_seeds PROPERTIES FIXTURES_SETUP table_seeds)

# name and runs of the bounded suite run (a few seconds each)
kelo_seeded_fuzz(FIXTURE table_seeds DEPS kelo_engine TARGETS table_header 20000 table_check 5000
  table_index 3000 blob_index 20000 table_filter 20000)

# Coverage feedback from the readers themselves, not only from the entry points.
target_compile_options(kelo_engine PRIVATE -fsanitize=fuzzer-no-link)
