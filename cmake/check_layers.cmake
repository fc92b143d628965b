# Fails when a source of the kit includes a header of a layer above its own:
# a folder may include its own headers and those of the folders before it in
# LAYERS. Run as: cmake -DROOT=<source dir> -DLAYERS=pc,runtime,... -P check_layers.cmake
string(REPLACE "," ";" layers "${LAYERS}")

set(bad "")
set(below "")
foreach(layer ${layers})
  list(APPEND below ${layer})
  file(GLOB sources ${ROOT}/${layer}/*.h ${ROOT}/${layer}/*.cpp)
  foreach(src ${sources})
    file(STRINGS ${src} includes REGEX "^#include \"[a-z_]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" folder "${line}")
      list(FIND layers ${folder} is_layer)
      list(FIND below ${folder} is_below)
      if(is_layer GREATER -1 AND is_below EQUAL -1)
        file(RELATIVE_PATH rel ${ROOT} ${src})
        string(APPEND bad "  ${rel}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(bad)
  message(FATAL_ERROR "An include reaches up a layer (order: ${layers}):\n${bad}")
endif()
