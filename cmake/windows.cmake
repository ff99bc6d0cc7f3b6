# mingw-w64: an exe without Qt links libstdc++, libgcc and winpthread in, so
# it runs alone; one with Qt (HOLLOWGATE_SHARED_RUNTIME, which staging sets) shares the runtime
# DLLs that Qt's own DLLs need anyway, so there is one copy in the process.
if(MINGW)
  add_link_options("$<$<AND:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>,$<NOT:$<BOOL:$<TARGET_PROPERTY:HOLLOWGATE_SHARED_RUNTIME>>>>:-static>")
  include(${CMAKE_CURRENT_LIST_DIR}/windows-zip.cmake)
endif()

# Windows only: OpenSSL's legacy provider is a module, looked for beside the exe.
if(WIN32)
  find_file(HOLLOWGATE_LEGACY_MODULE legacy.dll PATHS "${OPENSSL_ROOT_DIR}/lib/ossl-modules" NO_DEFAULT_PATH)
endif()
function(hollowgate_ship_legacy_module target)
  if(HOLLOWGATE_LEGACY_MODULE)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${HOLLOWGATE_LEGACY_MODULE} $<TARGET_FILE_DIR:${target}>)
  endif()
endfunction()
