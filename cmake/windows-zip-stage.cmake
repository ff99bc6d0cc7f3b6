# cmake -P: stages the Windows program in STAGE.
#   EXE      the exe
#   PLUGINS  SUBDIR=PATH|...   Qt plugins, each into its own folder
#   FILES    PATH|...          copied beside the exe as they are
#   SEARCH   DIR|...           where the imported DLLs are taken from
#   SYSTEM   FILE              the DLLs every Windows 10 and 11 has, one a line
#   OBJDUMP  the mingw-w64 objdump that reads the imports
#   STRIP    the mingw-w64 strip: what ships carries no debug symbols
#   PYTHON, TOOLS   python3 and scripts/, for pe-check
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" plugins "${PLUGINS}")
string(REPLACE "|" ";" files "${FILES}")
string(REPLACE "|" ";" search "${SEARCH}")
# The list's names in lower case, without its comments.
file(STRINGS "${SYSTEM}" systemLines)
set(system)
foreach(line IN LISTS systemLines)
  string(REGEX REPLACE "#.*$" "" line "${line}")
  string(STRIP "${line}" line)
  if(line)
    string(TOLOWER "${line}" line)
    list(APPEND system "${line}")
  endif()
endforeach()

file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}")
file(COPY "${EXE}" DESTINATION "${STAGE}")
set(modules)
foreach(entry IN LISTS plugins)
  string(REGEX MATCH "^([^=]+)=(.*)$" _ "${entry}")
  file(COPY "${CMAKE_MATCH_2}" DESTINATION "${STAGE}/${CMAKE_MATCH_1}")
  list(APPEND modules "${CMAKE_MATCH_2}")
endforeach()
foreach(f IN LISTS files)
  file(COPY "${f}" DESTINATION "${STAGE}")
endforeach()

# Every DLL the exe and the plugins import, and theirs in turn, that is not
# Windows' own goes beside the exe.  CMake looks imports up in lower case,
# so the search sees the DLLs through lower-case links.
set(index "${STAGE}.dlls")
file(REMOVE_RECURSE "${index}")
file(MAKE_DIRECTORY "${index}")
foreach(dir IN LISTS search)
  file(GLOB dlls "${dir}/*.dll")
  foreach(dll IN LISTS dlls)
    get_filename_component(dllName "${dll}" NAME)
    string(TOLOWER "${dllName}" lower)
    if(NOT EXISTS "${index}/${lower}")
      file(CREATE_LINK "${dll}" "${index}/${lower}" SYMBOLIC)
    endif()
  endforeach()
endforeach()
set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM "windows+pe")
set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL "objdump")
set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND "${OBJDUMP}")
file(GET_RUNTIME_DEPENDENCIES
  EXECUTABLES "${EXE}"
  MODULES ${modules}
  DIRECTORIES "${index}"
  RESOLVED_DEPENDENCIES_VAR found
  UNRESOLVED_DEPENDENCIES_VAR unresolved)
foreach(dll IN LISTS found)
  file(REAL_PATH "${dll}" real)
  file(COPY "${real}" DESTINATION "${STAGE}")
endforeach()
file(REMOVE_RECURSE "${index}")
# An import not shipped must be one that every Windows 10 and 11 has.
set(missing)
foreach(dll IN LISTS unresolved)
  string(TOLOWER "${dll}" lower)
  if(NOT lower IN_LIST system)
    list(APPEND missing "${lower}")
  endif()
endforeach()
if(missing)
  list(JOIN missing ", " missing)
  message(FATAL_ERROR "imported by the exe, a plugin or one of their DLLs, but neither shipped beside the exe nor "
    "in System32 of every Windows 10 and 11 (${SYSTEM}): ${missing}.  Ship it, or add it to that list "
    "only if every edition has it.")
endif()

file(GLOB_RECURSE binaries "${STAGE}/*.exe" "${STAGE}/*.dll")
# strip writes the clock's time into a PE header unless told a time: none.
set(ENV{SOURCE_DATE_EPOCH} 0)
execute_process(COMMAND "${STRIP}" --strip-unneeded ${binaries} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${PYTHON}" "${TOOLS}/pe-check" "${STAGE}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "a staged exe or DLL lost ASLR or DEP, or carries a link time (above)")
endif()
