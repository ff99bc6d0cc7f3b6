# Windows only: OpenSSL's legacy provider is a module, looked for beside the exe.
function(hollowgate_ship_legacy_module target)
  if(NOT WIN32)
    return()
  endif()
  find_file(HOLLOWGATE_LEGACY_MODULE legacy.dll PATHS "${OPENSSL_ROOT_DIR}/lib/ossl-modules" NO_DEFAULT_PATH)
  if(HOLLOWGATE_LEGACY_MODULE)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${HOLLOWGATE_LEGACY_MODULE} $<TARGET_FILE_DIR:${target}>)
  endif()
endfunction()
