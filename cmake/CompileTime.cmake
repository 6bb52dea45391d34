# What keeps the build short: precompiled third-party headers for every
# target of the tree, and light optimisation of the tests' own code.
#
# Most of our sources reach Boost.Asio through the async kit's headers, and
# many reach nlohmann-json, fmt, spdlog, GStreamer and GoogleTest; parsing
# them again took a third of a test source's compile time and an eighth of
# the heaviest coroutine sources'. Each target with enough sources of its own
# gets a precompiled header of what its link closure provides (a header is
# only listed where the target can include it). Targets of the same flags and
# definitions share one, made by an empty library that links what they link:
# making one takes as long as two or three sources.
#
# The tests' own code compiles with QUILLMOOR_TEST_CODE_OPT (-Og) in the Test
# build type: most of a test source's time went to optimising coroutine frames
# and assertions that run once, while the code that must keep pace with real
# time is the libraries', which keep -O1. A test target whose own code does
# heavy arithmetic (a CPU reference of a network) sets QUILLMOOR_FULL_OPT.
#
# Called once, after every target exists, so that new targets and sources
# are covered without a line of their own. A target sets the property
# QUILLMOOR_NO_PCH to be left out.

# Below this many C++ sources a target's precompiled header costs more than it
# saves: making it takes about as long as two sources.
set(QUILLMOOR_PCH_MIN_SOURCES 3 CACHE STRING "Fewest C++ sources of a target that gets a precompiled header")
# A compiler cache shared between build folders finds nothing for a source
# compiled against a precompiled header made in another folder (the header's
# path and bytes differ), so a build through a cache leaves them out and keeps
# the hits of every other folder's build; a build without one (CI's clean
# clone) gets them.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(_qm_pch_default OFF)
else()
  set(_qm_pch_default ON)
endif()
option(QUILLMOOR_PCH "Precompile the heavy third-party headers per target" ${_qm_pch_default})
set(QUILLMOOR_TEST_CODE_OPT -Og CACHE STRING "Optimisation of the tests' own sources in the Test build type")

set(_qm_pch_std
  <algorithm> <array> <atomic> <chrono> <condition_variable> <coroutine> <cstdint> <deque> <exception>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view>
  <thread> <tuple> <unordered_map> <utility> <variant> <vector>)
set(_qm_pch_asio
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/use_future.hpp>
  <boost/asio/experimental/awaitable_operators.hpp>)
set(_qm_pch_beast <boost/asio/ssl.hpp> <boost/beast/core.hpp> <boost/beast/websocket.hpp>
  <boost/beast/websocket/ssl.hpp> <boost/beast/http.hpp>)

# Every target `target` links, directly or through others (imported targets
# included), as a list in `out`.
function(_qm_link_closure target out)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    if(current IN_LIST seen)
      continue()
    endif()
    # Imported targets of pkg-config are seen in their own folder only: their
    # names are kept, and they link nothing further.
    list(APPEND seen ${current})
    if(NOT TARGET ${current})
      continue()
    endif()
    set(links "")
    foreach(property ALIASED_TARGET LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(more ${current} ${property})
      if(more)
        list(APPEND links ${more})
      endif()
    endforeach()
    foreach(link IN LISTS links)
      # $<LINK_ONLY:x> and the like: the target inside.
      string(REGEX REPLACE "^\\$<[A-Z_]+:(.*)>$" "\\1" link "${link}")
      if(link MATCHES "^[A-Za-z0-9_:.+-]+$")
        list(APPEND queue ${link})
      endif()
    endforeach()
  endwhile()
  set(${out} "${seen}" PARENT_SCOPE)
endfunction()

# Whether a source of `target` includes Boost.Beast, or includes a header of
# the tree that does.
function(_qm_includes_beast target out)
  get_property(beast_headers GLOBAL PROPERTY _QM_BEAST_HEADERS)
  if(NOT beast_headers)
    file(GLOB_RECURSE tree_headers ${CMAKE_SOURCE_DIR}/*.hpp)
    list(FILTER tree_headers EXCLUDE REGEX "/(build[^/]*|node_modules)/")
    set(beast_headers "boost/beast")
    foreach(header IN LISTS tree_headers)
      file(STRINGS ${header} lines REGEX "#include <boost/beast")
      if(lines)
        get_filename_component(name ${header} NAME)
        list(APPEND beast_headers "/${name}\"" "\"${name}\"")
      endif()
    endforeach()
    set_property(GLOBAL PROPERTY _QM_BEAST_HEADERS "${beast_headers}")
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    if(NOT IS_ABSOLUTE ${source})
      set(source ${dir}/${source})
    endif()
    if(NOT EXISTS ${source})
      continue()
    endif()
    file(STRINGS ${source} lines REGEX "#include")
    foreach(line IN LISTS lines)
      foreach(name IN LISTS beast_headers)
        string(FIND "${line}" "${name}" at)
        if(at GREATER -1)
          set(${out} TRUE PARENT_SCOPE)
          return()
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# Whether a link closure holds GStreamer: every pkg-config set of ours named
# after it holds gstreamer-1.0 (and its -pthread).
function(_qm_reaches_gst closure out)
  list(FILTER closure INCLUDE REGEX "^PkgConfig::([A-Z_]*_)?GST(_[A-Z_]*)?$")
  if(closure)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The headers `target` can include, as genex-guarded list in `out`.
function(_qm_pch_headers target closure out)
  set(headers ${_qm_pch_std})
  if("Boost::headers" IN_LIST closure)
    list(APPEND headers ${_qm_pch_asio})
    # Beast is heavy and used by few sources: only where a source includes
    # it, directly or through one of our headers.
    _qm_includes_beast(${target} beast)
    if(beast AND "OpenSSL::SSL" IN_LIST closure)
      list(APPEND headers ${_qm_pch_beast})
    endif()
  endif()
  if("nlohmann_json::nlohmann_json" IN_LIST closure)
    list(APPEND headers <nlohmann/json.hpp>)
  endif()
  if("fmt::fmt" IN_LIST closure)
    list(APPEND headers <fmt/format.h>)
  endif()
  if("spdlog::spdlog" IN_LIST closure)
    list(APPEND headers <spdlog/spdlog.h>)
  endif()
  _qm_reaches_gst("${closure}" gst)
  if(gst)
    list(APPEND headers <gst/gst.h>)
  endif()
  if("GTest::gtest" IN_LIST closure OR "GTest::gtest_main" IN_LIST closure OR "GTest::GTest" IN_LIST closure)
    list(APPEND headers <gtest/gtest.h>)
  endif()
  if("GTest::gmock" IN_LIST closure)
    list(APPEND headers <gmock/gmock.h>)
  endif()
  list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
  list(TRANSFORM headers APPEND ">")
  set(${out} "${headers}" PARENT_SCOPE)
endfunction()

# One precompiled header shared by every target of the same flags: an empty
# library that links what they link, so that its header is made with their
# definitions. GCC takes a precompiled header only where the macros it
# depends on are defined alike, and parses the header itself otherwise.
function(_qm_pch_shared name options)
  set(source ${CMAKE_BINARY_DIR}/precompiled/${name}.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// Holds the precompiled header its targets share.\n")
  endif()
  add_library(${name} STATIC ${source})
  target_link_libraries(${name} PRIVATE ${ARGN})
  set_target_properties(${name} PROPERTIES QUILLMOOR_NO_PCH ON)
  target_compile_options(${name} PRIVATE ${options})
  _qm_link_closure(${name} closure)
  _qm_pch_headers(${name} "${closure}" headers)
  target_precompile_headers(${name} PRIVATE ${headers})
endfunction()

function(_qm_settle target test_options)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  get_target_property(imported ${target} IMPORTED)
  if(imported)
    return()
  endif()
  _qm_link_closure(${target} closure)
  get_target_property(options ${target} COMPILE_OPTIONS)
  get_directory_property(tree_options DIRECTORY ${CMAKE_SOURCE_DIR} COMPILE_OPTIONS)
  set(is_test FALSE)
  if("GTest::gtest" IN_LIST closure OR "GTest::gtest_main" IN_LIST closure)
    set(is_test TRUE)
  endif()
  get_target_property(full_opt ${target} QUILLMOOR_FULL_OPT)
  # Only tests that take the tree's flags as they are: one that sets its own
  # (the release build's test) keeps them.
  if(is_test AND type STREQUAL "EXECUTABLE" AND NOT full_opt AND "${options}" STREQUAL "${tree_options}")
    target_compile_options(${target} PRIVATE ${test_options})
    set(is_test_code TRUE)
  else()
    set(is_test_code FALSE)
  endif()
  get_target_property(skip ${target} QUILLMOOR_NO_PCH)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources count)
  if(NOT QUILLMOOR_PCH OR skip OR count LESS QUILLMOOR_PCH_MIN_SOURCES)
    return()
  endif()

  _qm_includes_beast(${target} beast)
  # Targets compiled with flags of their own, or that need Beast, make their own.
  get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
  _qm_reaches_gst("${closure}" gst)
  set(shared "")
  if("${options}" STREQUAL "${tree_options}" AND NOT pic AND NOT beast AND type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
    if(is_test)
      if(is_test_code AND gst AND "shared_lib_base" IN_LIST closure)
        set(shared quillmoor_pch_tests)
      endif()
    elseif(gst AND "shared_lib_base" IN_LIST closure)
      set(shared quillmoor_pch_media)
    elseif("shared_lib_base" IN_LIST closure)
      set(shared quillmoor_pch_base)
    endif()
  endif()
  if(shared)
    target_precompile_headers(${target} REUSE_FROM ${shared})
  else()
    _qm_pch_headers(${target} "${closure}" headers)
    target_precompile_headers(${target} PRIVATE ${headers})
  endif()
endfunction()

function(_qm_targets_under dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _qm_targets_under(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} "${targets}" PARENT_SCOPE)
endfunction()

function(quillmoor_compile_time_settings)
  _qm_targets_under(${CMAKE_SOURCE_DIR} targets)
  set(test_options "$<$<CONFIG:Test>:${QUILLMOOR_TEST_CODE_OPT}>")
  if(QUILLMOOR_PCH)
    _qm_pch_shared(quillmoor_pch_base "" shared_lib_base)
    _qm_pch_shared(quillmoor_pch_media "" shared_lib_media)
    _qm_pch_shared(quillmoor_pch_tests "${test_options}" shared_lib_media GTest::gtest GTest::gmock)
  endif()
  foreach(target IN LISTS targets)
    _qm_settle(${target} "${test_options}")
  endforeach()
endfunction()
