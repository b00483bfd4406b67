# Compiler flags of the fuzz build: every object carries the fuzzer's coverage hooks and the
# address and undefined-behaviour checks; only the fuzz targets link libFuzzer's main.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "the fuzz build needs clang (libFuzzer): use the linux-fuzz preset")
endif()
set(tolvo_fuzz_sanitize -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_compile_options(-fsanitize=fuzzer-no-link ${tolvo_fuzz_sanitize} -ffunction-sections -fdata-sections)
add_link_options(${tolvo_fuzz_sanitize})
# GCC 12's <expected> waits for a __cpp_concepts value that clang 16 implements but does not
# announce.
add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
