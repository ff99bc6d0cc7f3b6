# ASan and UBSan on every target of the build when asked for.
if(HOLLOWGATE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer for the core and its tests; it can't be combined with ASan.
if(HOLLOWGATE_TSAN)
  if(HOLLOWGATE_SANITIZE)
    message(FATAL_ERROR "HOLLOWGATE_TSAN and HOLLOWGATE_SANITIZE exclude each other")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Coverage for libFuzzer and ASan/UBSan on everything; the fuzz targets add
# -fsanitize=fuzzer at their own link.
if(HOLLOWGATE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "HOLLOWGATE_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# clang (the fuzz build's compiler) with Debian's libraries: libstdc++ 12
# offers std::expected only when __cpp_concepts claims all of C++20 concepts,
# and clang 16 has what std::expected needs without claiming that; Asio 1.22
# looks for clang's coroutines in <experimental/coroutine> only.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L -DASIO_HAS_CO_AWAIT=1)
endif()
