# The Windows program staged in a folder that runs on a machine with nothing
# installed: the exe, Qt's DLLs and the plugins it loads, the C++ runtime
# DLLs and a qt.conf that keeps Qt inside the folder.  The window's zip
# (dist/) is such a folder with a README and the licences, packed so that
# the same commit gives the same bytes; the window's tests are staged the
# same way, so they run on exactly what ships.
set(HOLLOWGATE_WINDOWS_ZIP "${PROJECT_SOURCE_DIR}/dist/hollowgate-${PROJECT_VERSION}-windows-x64.zip" CACHE FILEPATH
    "Where make windows writes the zip (and its .sha256)")

# hollowgate_windows_stage(TARGET DIR [ZIP FILE] [FILES PATH...])
function(hollowgate_windows_stage target stage)
  cmake_parse_arguments(arg "" "ZIP" "FILES" ${ARGN})
  # What is staged uses Qt's DLLs, so it shares their C++ runtime DLLs.
  set_target_properties(${target} PROPERTIES HOLLOWGATE_SHARED_RUNTIME ON)
  # Where the DLLs the exe and plugins import may come from; anything else
  # must be in cmake/windows-system-dlls.txt.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
    OUTPUT_VARIABLE runtime_dll OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(runtime_dir "${runtime_dll}" DIRECTORY)
  find_file(HOLLOWGATE_WINPTHREAD_DLL libwinpthread-1.dll PATHS /usr/x86_64-w64-mingw32/lib NO_DEFAULT_PATH REQUIRED)
  get_filename_component(winpthread_dir "${HOLLOWGATE_WINPTHREAD_DLL}" DIRECTORY)
  find_program(HOLLOWGATE_OBJDUMP x86_64-w64-mingw32-objdump REQUIRED)
  find_program(HOLLOWGATE_STRIP x86_64-w64-mingw32-strip REQUIRED)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  string(JOIN "|" files "${PROJECT_SOURCE_DIR}/src/cmd/windows/qt.conf" ${arg_FILES})

  set(output "${stage}.staged")
  add_custom_command(OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND}
      "-DEXE=$<TARGET_FILE:${target}>"
      "-DPLUGINS=platforms=$<TARGET_FILE:Qt6::QWindowsIntegrationPlugin>|styles=$<TARGET_FILE:Qt6::QModernWindowsStylePlugin>"
      "-DFILES=${files}"
      "-DSEARCH=${HOLLOWGATE_QT_PREFIX}/bin|${runtime_dir}|${winpthread_dir}"
      "-DSYSTEM=${PROJECT_SOURCE_DIR}/cmake/windows-system-dlls.txt"
      "-DOBJDUMP=${HOLLOWGATE_OBJDUMP}"
      "-DSTRIP=${HOLLOWGATE_STRIP}"
      "-DPYTHON=${Python3_EXECUTABLE}"
      "-DTOOLS=${PROJECT_SOURCE_DIR}/scripts"
      "-DSTAGE=${stage}"
      -P "${PROJECT_SOURCE_DIR}/cmake/windows-zip-stage.cmake"
    COMMAND ${CMAKE_COMMAND} -E touch "${output}"
    DEPENDS ${target} "${PROJECT_SOURCE_DIR}/cmake/windows-zip-stage.cmake" "${PROJECT_SOURCE_DIR}/scripts/pe-check"
      "${PROJECT_SOURCE_DIR}/cmake/windows-system-dlls.txt"
      "${PROJECT_SOURCE_DIR}/src/cmd/windows/qt.conf" ${arg_FILES}
    COMMENT "Staging ${target} in ${stage}"
    VERBATIM)
  add_custom_target(${target}_stage ALL DEPENDS "${output}")
  # Packed at every build: its entries carry the last commit's time, which
  # a commit changes without touching a file.
  if(arg_ZIP)
    get_filename_component(zipDir "${arg_ZIP}" DIRECTORY)
    add_custom_target(${target}_zip ALL
      COMMAND ${CMAKE_COMMAND} -E make_directory "${zipDir}"
      COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/scripts/pack-zip" "${stage}" "${arg_ZIP}" "${PROJECT_SOURCE_DIR}"
      COMMENT "Packing ${arg_ZIP}"
      VERBATIM)
    add_dependencies(${target}_zip ${target}_stage)
  endif()
endfunction()
