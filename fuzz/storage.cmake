# Readers of stored volume bytes: the part chain, the volume header, a whole volume checked and
# walked, the directory records, the page maps, the password header and the page journal. Seeds come from
# fuzz_storage_seeds (run first, as a fixture) in the build tree's seeds_<target> folders.
add_executable(fuzz_storage_seeds ${CMAKE_CURRENT_SOURCE_DIR}/storage_seeds.cpp)
target_link_libraries(fuzz_storage_seeds PRIVATE kelo_volume)
add_test(NAME fuzz_storage_seeds COMMAND fuzz_storage_seeds ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(fuzz_storage_seeds PROPERTIES FIXTURES_SETUP storage_seeds)

# name and runs of the bounded suite run (a few seconds each)
kelo_seeded_fuzz(FIXTURE storage_seeds DEPS kelo_volume TARGETS part_chain 6000 volume_header 5000
  volume_check 2000 directory 8000 page_map 5000 password_header 150000 page_journal 100000)

# Coverage feedback from the readers themselves, not only from the entry points.
target_compile_options(kelo_volume PRIVATE -fsanitize=fuzzer-no-link)
