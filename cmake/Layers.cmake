# The core is built in layers. Each layer is an object library that may use only the
# layers it names; VornCore bundles every layer into one static library. Tests link just
# the layers they exercise, so a layer builds and tests on its own.

# Reads the table of layers (cmake/Layers.txt) into the global properties
# VORN_LAYER_FOLDER_<name> (the layer's folder) and VORN_LAYER_TABLE_DEPS_<name> (the layers
# it stands on), and sets VORN_LAYER_FOLDERS to the folders, lowest first.
function(vorn_read_layer_table)
  file(STRINGS "${PROJECT_SOURCE_DIR}/cmake/Layers.txt" lines)
  set(folders "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(POP_FRONT fields name folder)
    set_property(GLOBAL PROPERTY VORN_LAYER_FOLDER_${name} "${folder}")
    set_property(GLOBAL PROPERTY VORN_LAYER_TABLE_DEPS_${name} "${fields}")
    list(APPEND folders "${folder}")
  endforeach()
  set(VORN_LAYER_FOLDERS "${folders}" PARENT_SCOPE)
endfunction()

# vorn_layer(NAME SOURCES file... [LIBS external...])
# The layers NAME stands on come from cmake/Layers.txt.
function(vorn_layer name)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS" ${ARGN})
  get_property(known GLOBAL PROPERTY VORN_LAYER_FOLDER_${name} SET)
  if(NOT known)
    message(FATAL_ERROR "layer ${name} is not in cmake/Layers.txt")
  endif()
  get_property(table_deps GLOBAL PROPERTY VORN_LAYER_TABLE_DEPS_${name})
  # A layer whose folder holds no code yet is not declared; nothing can use it.
  set(L_DEPS "")
  foreach(dep IN LISTS table_deps)
    if(TARGET ${dep})
      list(APPEND L_DEPS ${dep})
    endif()
  endforeach()
  add_library(${name} OBJECT ${L_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/core")
  target_compile_options(${name} PRIVATE ${VORN_WARNINGS})
  target_link_libraries(${name} PUBLIC ${L_DEPS} ${L_LIBS})
  set_property(GLOBAL PROPERTY VORN_LAYER_DEPS_${name} ${L_DEPS})
  set_property(GLOBAL APPEND PROPERTY VORN_LAYERS ${name})
  set_property(GLOBAL APPEND PROPERTY VORN_LAYER_LIBS ${L_LIBS})
endfunction()

# vorn_link_layers(TARGET layer...): links the layers and every layer they stand on.
# (An object library's objects reach only targets that link it directly.)
function(vorn_link_layers target)
  set(all "")
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue layer)
    if(NOT layer IN_LIST all)
      list(APPEND all ${layer})
      get_property(deps GLOBAL PROPERTY VORN_LAYER_DEPS_${layer})
      list(APPEND queue ${deps})
    endif()
  endwhile()
  target_link_libraries(${target} PRIVATE ${all})
endfunction()
