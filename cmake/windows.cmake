# mingw-w64: an exe without Qt links libstdc++, libgcc and winpthread in, so
# it runs alone; one with Qt (HOLLOWGATE_SHARED_RUNTIME, which staging sets) shares the runtime
# DLLs that Qt's own DLLs need anyway, so there is one copy in the process.
if(MINGW)
  add_link_options("$<$<AND:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>,$<NOT:$<BOOL:$<TARGET_PROPERTY:HOLLOWGATE_SHARED_RUNTIME>>>>:-static>")
  # Stack canaries in our own code (libssp comes along); the same bytes
  # from any build folder: no source or build path in the objects and no
  # link time in the PE header.
  add_compile_options(-fstack-protector-strong
    "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=hollowgate" "-ffile-prefix-map=${CMAKE_BINARY_DIR}=build")
  add_link_options(-fstack-protector-strong -Wl,--no-insert-timestamp)
  include(${CMAKE_CURRENT_LIST_DIR}/windows-zip.cmake)
endif()
