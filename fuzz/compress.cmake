# ovDecompressBuffer on hostile buffers. Corpus: the build tree's corpus_decompress (written by libFuzzer),
# seeded below, then the golden PPMd files (read only, so second).
kelo_fuzz(decompress SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/decompress_fuzz.cpp DEPS kelo_compress
  CORPUS ${PROJECT_SOURCE_DIR}/../shared/testdata/ppmd)
# Coverage feedback from the decoders themselves, not only from the entry point. The sanitizer runtime
# linked into every program of that build supplies the coverage callbacks.
if(KELO_SANITIZE)
  target_compile_options(kelo_compress PRIVATE -fsanitize=fuzzer-no-link)
endif()

# The golden buffers as they are start with a record length, not a level byte: seed the corpus with the
# small ones behind the byte of their level ("C" % 5 = 2, "D" % 5 = 3).
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/level_l2 "C")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/level_l3 "D")
file(GLOB golden_buffers ${PROJECT_SOURCE_DIR}/../shared/testdata/ppmd/*.ppmd)
foreach(buffer ${golden_buffers})
  file(SIZE ${buffer} buffer_size)
  get_filename_component(buffer_name ${buffer} NAME)
  if(buffer_size LESS 4096 AND buffer_name MATCHES "\\.(l[23])\\.ppmd$")
    execute_process(COMMAND ${CMAKE_COMMAND} -E cat ${CMAKE_CURRENT_BINARY_DIR}/level_${CMAKE_MATCH_1} ${buffer}
      OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/corpus_decompress/seed_${buffer_name})
  endif()
endforeach()
