# One static library per layer of layers.txt, each linking exactly the layers
# it uses. The layer file is the one place that says which module lies in
# which layer: the targets here and scripts/check_layers.py both read it.

# Parses layers.txt into global properties:
#   QM_MODULES             every module path, in file order
#   QM_MODULE_LAYER:<m>    the layer of module <m>
#   QM_LAYER_USES:<l>      the layers layer <l> uses directly
#   QM_LAYER_TARGET:<l>    the target of layer <l>: `<lib>_<l>`, where <lib> is
#                          the first part of its modules' paths (`<lib>` alone
#                          where the layer is named after its library)
function(quillmoor_read_layers file)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(STRINGS ${file} lines)
  set(current "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]+" ";" words "${line}")
    list(GET words 0 first)
    if(first STREQUAL "layer")
      list(GET words 1 current)
      list(LENGTH words count)
      set(uses "")
      if(count GREATER 3)
        list(SUBLIST words 3 -1 uses)
      endif()
      set_property(GLOBAL PROPERTY "QM_LAYER_USES:${current}" "${uses}")
    elseif(current STREQUAL "")
      message(FATAL_ERROR "${file}: module ${line} stands before any layer")
    else()
      # `PATH namespace NAME`: the namespace is the layer check's business.
      set(line "${first}")
      set_property(GLOBAL APPEND PROPERTY QM_MODULES "${line}")
      set_property(GLOBAL PROPERTY "QM_MODULE_LAYER:${line}" "${current}")
      string(REGEX REPLACE "/.*" "" lib "${line}")
      if(lib STREQUAL current)
        set_property(GLOBAL PROPERTY "QM_LAYER_TARGET:${current}" "${lib}")
      else()
        set_property(GLOBAL PROPERTY "QM_LAYER_TARGET:${current}" "${lib}_${current}")
      endif()
    endif()
  endforeach()
endfunction()

# The layer of the module with the longest path that covers `logical`
# (a path such as shared_lib/studio/graph/walk.cpp).
function(quillmoor_layer_of logical out)
  get_property(modules GLOBAL PROPERTY QM_MODULES)
  string(LENGTH "${logical}" logical_length)
  set(best "")
  set(best_length 0)
  foreach(module IN LISTS modules)
    string(LENGTH "${module}" length)
    if(length GREATER best_length AND NOT length GREATER logical_length)
      string(SUBSTRING "${logical}" 0 ${length} head)
      string(SUBSTRING "${logical}" ${length} 1 next)
      if(head STREQUAL module AND (next STREQUAL "/" OR next STREQUAL "." OR next STREQUAL ""))
        set(best "${module}")
        set(best_length ${length})
      endif()
    endif()
  endforeach()
  if(best STREQUAL "")
    message(FATAL_ERROR "${logical} belongs to no module of layers.txt")
  endif()
  get_property(layer GLOBAL PROPERTY "QM_MODULE_LAYER:${best}")
  set(${out} "${layer}" PARENT_SCOPE)
endfunction()

# The header that embeds a GLSL file `<folder>/src/<path>.glsl` of library
# `lib` (see cmake/EmbedGlsl.cmake): `<path>.glsl.hpp` under the layer's
# generated include folder, holding `<lib>::<path's folders>::glsl::k<Stem>`
# (the stem's words capitalised: blur_2d.glsl gives kBlur2d).
function(quillmoor_embed_glsl lib shader generated path out)
  get_filename_component(stem ${path} NAME_WE)
  get_filename_component(dirs ${path} DIRECTORY)
  string(REPLACE "_" ";" parts "${stem}")
  set(name "k")
  foreach(part IN LISTS parts)
    if(NOT part STREQUAL "")
      string(SUBSTRING "${part}" 0 1 head)
      string(SUBSTRING "${part}" 1 -1 tail)
      string(TOUPPER "${head}" head)
      string(APPEND name "${head}${tail}")
    endif()
  endforeach()
  set(namespace "${lib}")
  if(NOT dirs STREQUAL "")
    string(REPLACE "/" "::" dirs_namespace "${dirs}")
    string(APPEND namespace "::${dirs_namespace}")
  endif()
  string(REGEX REPLACE "\\.glsl$" ".glsl.hpp" header "${path}")
  set(output ${generated}/${header})
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${shader} -DOUTPUT=${output} -DNAME=${name} "-DNAMESPACE=${namespace}::glsl"
            -DSOURCE_ROOT=${CMAKE_SOURCE_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/EmbedGlsl.cmake
    DEPENDS ${shader} ${CMAKE_SOURCE_DIR}/cmake/EmbedGlsl.cmake
    COMMENT "Embedding ${path}"
    VERBATIM)
  set(${out} ${output} PARENT_SCOPE)
endfunction()

# Makes `<lib>_<layer>` for every layer that has sources in this folder, and
# an interface target `<lib>` that links them all (for tests). A library that
# is one layer of its own name (webview) is just `<lib>`, with its files in
# include/ and src/; a library of several layers keeps each layer in a folder
# named after it (`<layer>/include`, `<layer>/src`), and a file that belongs
# to another layer than its folder's is refused. Each layer target links the
# targets of the layers it uses. A GLSL file under a layer's src/ becomes a
# generated header of that layer (quillmoor_embed_glsl), included as
# "<path>.glsl.hpp".
function(quillmoor_add_layers lib)
  set(patterns "")
  foreach(suffix cpp glsl)
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/src/*.${suffix})
  endforeach()
  file(GLOB folders LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(folder IN LISTS folders)
    if(IS_DIRECTORY ${folder}/src AND IS_DIRECTORY ${folder}/include)
      foreach(suffix cpp glsl)
        list(APPEND patterns ${folder}/src/*.${suffix})
      endforeach()
    endif()
  endforeach()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${patterns})
  set(layers "")
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH relative ${CMAKE_CURRENT_SOURCE_DIR} ${source})
    string(REGEX MATCH "^(([^/]+)/)?src/(.*)$" matched "${relative}")
    set(folder "${CMAKE_MATCH_2}")
    set(path "${CMAKE_MATCH_3}")
    quillmoor_layer_of("${lib}/${path}" layer)
    if(folder STREQUAL "")
      set(home ${CMAKE_CURRENT_SOURCE_DIR})
    elseif(folder STREQUAL layer)
      set(home ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
    else()
      message(FATAL_ERROR "${relative} belongs to layer ${layer}, not to the folder of layer ${folder}")
    endif()
    if(DEFINED layer_home_${layer} AND NOT layer_home_${layer} STREQUAL home)
      message(FATAL_ERROR "layer ${layer} of ${lib} has sources in two folders: one folder per layer")
    endif()
    set(layer_home_${layer} ${home})
    file(RELATIVE_PATH generated_folder ${CMAKE_CURRENT_SOURCE_DIR} ${home})
    cmake_path(APPEND CMAKE_CURRENT_BINARY_DIR ${generated_folder} glsl OUTPUT_VARIABLE layer_glsl_${layer})
    if(source MATCHES "\\.glsl$")
      quillmoor_embed_glsl(${lib} ${source} ${layer_glsl_${layer}} ${path} header)
      set(layer_has_glsl_${layer} TRUE)
      list(APPEND layer_sources_${layer} ${header})
    else()
      list(APPEND layer_sources_${layer} ${source})
    endif()
    list(APPEND layers ${layer})
  endforeach()
  list(REMOVE_DUPLICATES layers)
  if(NOT layers STREQUAL lib)
    add_library(${lib} INTERFACE)
  endif()
  foreach(layer IN LISTS layers)
    get_property(target GLOBAL PROPERTY "QM_LAYER_TARGET:${layer}")
    add_library(${target} STATIC ${layer_sources_${layer}})
    target_include_directories(${target} PUBLIC ${layer_home_${layer}}/include PRIVATE ${layer_home_${layer}}/src)
    if(layer_has_glsl_${layer})
      target_include_directories(${target} PRIVATE ${layer_glsl_${layer}})
    endif()
    get_property(uses GLOBAL PROPERTY "QM_LAYER_USES:${layer}")
    foreach(used IN LISTS uses)
      get_property(used_target GLOBAL PROPERTY "QM_LAYER_TARGET:${used}")
      target_link_libraries(${target} PUBLIC ${used_target})
    endforeach()
    if(NOT target STREQUAL lib)
      target_link_libraries(${lib} INTERFACE ${target})
    endif()
  endforeach()
endfunction()

# Embeds the bytes of `input` into `target` as `<namespace>::<name>`, a
# constexpr std::string_view in the generated header `<header>` (a path under
# the target's generated include folder). DEPENDS names what makes `input`
# when it is itself built.
function(quillmoor_embed_bytes target)
  cmake_parse_arguments(EMBED "" "INPUT;NAMESPACE;NAME;HEADER" "DEPENDS" ${ARGN})
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  set(output ${folder}/${EMBED_HEADER})
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/embed_bytes.py ${EMBED_INPUT} ${output} ${EMBED_NAMESPACE}
            ${EMBED_NAME}
    DEPENDS ${EMBED_INPUT} ${EMBED_DEPENDS} ${CMAKE_SOURCE_DIR}/cmake/embed_bytes.py
    COMMENT "Embedding ${EMBED_HEADER}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  target_include_directories(${target} PRIVATE ${folder})
endfunction()
