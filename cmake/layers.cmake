# The core's layers: one static library per folder of src/, linked only
# downward.  Every build checks the folder's includes against the layers it
# may use, so an include that points up (or sideways) fails the build.

set(HOLLOWGATE_LAYER_CHECK ${CMAKE_CURRENT_LIST_DIR}/check_layer.cmake)

# Checks the includes of FOLDER's files against USES; a build step of TARGET.
function(hollowgate_check_layer target folder)
  cmake_parse_arguments(L "" "" "USES" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${folder}/*.cpp ${folder}/*.hpp)
  get_filename_component(name ${folder} NAME)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}.layer-checked)
  string(REPLACE ";" "|" fileList "${files}")
  string(REPLACE ";" "|" useList "${name};${L_USES}")
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLAYER=${name} -DUSES=${useList} -DFILES=${fileList} -DSTAMP=${stamp}
            -P ${HOLLOWGATE_LAYER_CHECK}
    DEPENDS ${files} ${HOLLOWGATE_LAYER_CHECK}
    COMMENT "Checking the includes of ${name}"
    VERBATIM)
  add_custom_target(${target}_layer DEPENDS ${stamp})
  add_dependencies(${target} ${target}_layer)
endfunction()

# hollowgate_layer(NAME [USES layer...] [LIBS library...]): src/NAME/*.cpp as
# hollowgate_NAME, linked to the layers it uses.
function(hollowgate_layer name)
  cmake_parse_arguments(L "" "" "USES;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  add_library(hollowgate_${name} STATIC ${sources})
  target_include_directories(hollowgate_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  list(TRANSFORM L_USES PREPEND hollowgate_ OUTPUT_VARIABLE layers)
  target_link_libraries(hollowgate_${name} PUBLIC ${layers} ${L_LIBS})
  hollowgate_warnings(hollowgate_${name})
  hollowgate_check_layer(hollowgate_${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name} USES ${L_USES})
endfunction()
