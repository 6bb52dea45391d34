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
# The tests' own code compiles with QUILLMOOR_TEST_CODE_OPT (-O0) in the Test
# build type: most of a test source's time went to optimising coroutine frames
# and assertions that run once, while the code that must keep pace with real
# time is the libraries', which keep -O1. A test target whose own code does
# heavy arithmetic sets QUILLMOOR_FULL_OPT, and so does a single source of
# one (a CPU reference of a network): they keep the build type's level.
#
# A test target compiles its sources in batches (a unity build): with the
# third-party headers precompiled, what a test source still parses is ours,
# the same few hundred headers of the libraries under test, once per batch
# instead of once per source. A build through a compiler cache leaves them
# out as it does the precompiled headers: a batch's generated source names
# its sources by absolute path, which no other build folder shares, and one
# changed test would recompile its whole batch. Helpers in the anonymous
# namespace of one test source share the batch with those of the others:
# they take names of their own file's subject. A source that cannot share
# one sets SKIP_UNITY_BUILD_INCLUSION.
#
# The libraries compile in batches too (QUILLMOOR_UNITY_LIBRARIES): most of
# their sources are small and parse the same headers of Boost.Asio, JSON and
# ours again and again, which precompiling the third-party part alone did not
# cure. A source with flags of its own (COMPILE_OPTIONS, as the CPU
# compositing's -O3) is left out by CMake itself. Names of the anonymous
# namespace are file-specific here as in the tests: two helpers of one name
# and different parameters in one batch would overload each other without a
# word. A target sets the property QUILLMOOR_NO_UNITY to be left out.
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
option(QUILLMOOR_UNITY "Compile the test programs' sources in batches" ${_qm_pch_default})
option(QUILLMOOR_UNITY_LIBRARIES "Compile the libraries' sources in batches" ${QUILLMOOR_UNITY})
# Large enough that the headers of ours a test source parses are parsed once
# for several; small enough that two processors still find two batches to
# build at once in every test target, and that no batch needs more memory
# than a small machine has.
set(QUILLMOOR_UNITY_BATCH_SIZE 8 CACHE STRING "Test sources compiled as one")
set(QUILLMOOR_UNITY_LIBRARY_BATCH_SIZE 8 CACHE STRING "Library sources compiled as one")
set(QUILLMOOR_TEST_CODE_OPT -O0 CACHE STRING "Optimisation of the tests' own sources in the Test build type")
# Libraries the suite never runs hot also compile at the test code's level
# in the Test build type: the studio document and its JSON forms, the command
# bodies, the websocket and signalling code, the windows' IPC, the local
# service's stand-ins. Their time went to optimising templates and coroutine
# frames that run once a command; what keeps pace with real time (media,
# rendering, mixing, encoding, segmentation, pages) keeps the build type's.
set(QUILLMOOR_TEST_LEVEL_LIBRARIES shared_lib_model shared_lib_net shared_lib_webrtc local_service_loopback webview
  app_context app_shell)

# The programs link with mold where it is installed (install-deps installs
# it): it links the large test programs in a fraction of GNU ld's time.
# QUILLMOOR_LINKER names another, or none for the toolchain's own.
include(CheckLinkerFlag)
find_program(QUILLMOOR_MOLD mold)
if(QUILLMOOR_MOLD)
  set(_qm_linker_default mold)
else()
  set(_qm_linker_default "")
endif()
set(QUILLMOOR_LINKER ${_qm_linker_default} CACHE STRING "Linker of -fuse-ld= (empty: the toolchain's own)")
if(QUILLMOOR_LINKER)
  check_linker_flag(CXX -fuse-ld=${QUILLMOOR_LINKER} QUILLMOOR_LINKER_WORKS)
endif()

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

# What an include line names when it reaches a header matching `pattern`
# (a regex of what follows "#include "): the pattern itself and the names of
# the tree's headers that include one, kept in the global property `key`.
function(_qm_include_names key pattern out)
  get_property(known GLOBAL PROPERTY ${key} SET)
  get_property(names GLOBAL PROPERTY ${key})
  if(NOT known)
    file(GLOB_RECURSE tree_headers ${CMAKE_SOURCE_DIR}/*.hpp)
    list(FILTER tree_headers EXCLUDE REGEX "/(build[^/]*|node_modules)/")
    set(names "")
    foreach(header IN LISTS tree_headers)
      file(STRINGS ${header} lines REGEX "#include ${pattern}")
      if(lines)
        get_filename_component(name ${header} NAME)
        list(APPEND names "/${name}\"" "\"${name}\"")
      endif()
    endforeach()
    set_property(GLOBAL PROPERTY ${key} "${names}")
  endif()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Whether `source` (of `target`) has an include line holding one of `names`
# or matching `pattern`.
function(_qm_source_includes target source pattern names out)
  set(${out} FALSE PARENT_SCOPE)
  if(NOT IS_ABSOLUTE ${source})
    get_target_property(dir ${target} SOURCE_DIR)
    set(source ${dir}/${source})
  endif()
  if(NOT EXISTS ${source})
    return()
  endif()
  file(STRINGS ${source} lines REGEX "#include")
  foreach(line IN LISTS lines)
    if(line MATCHES "#include ${pattern}")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    foreach(name IN LISTS names)
      string(FIND "${line}" "${name}" at)
      if(at GREATER -1)
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endforeach()
endfunction()

set(_qm_beast_pattern "<boost/beast")
# Xlib's macros (None, Status, Bool, Success, Always, ...).
set(_qm_xlib_pattern "<(X11/|gdk/gdkx\\.h)")

# Whether a source of `target` includes Boost.Beast, or includes a header of
# the tree that does.
function(_qm_includes_beast target out)
  _qm_include_names(_QM_BEAST_HEADERS "${_qm_beast_pattern}" names)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    _qm_source_includes(${target} ${source} "${_qm_beast_pattern}" "${names}" found)
    if(found)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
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

# The sources of a test target that set QUILLMOOR_FULL_OPT keep the build
# type's optimisation (its flags come after the target's) and compile without
# the target's precompiled header, which is made at the test code's level.
function(_qm_keep_full_opt target sources)
  separate_arguments(level UNIX_COMMAND "${CMAKE_CXX_FLAGS_TEST}")
  foreach(source IN LISTS sources)
    get_source_file_property(full_opt ${source} TARGET_DIRECTORY ${target} QUILLMOOR_FULL_OPT)
    if(full_opt)
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES
        COMPILE_OPTIONS "$<$<CONFIG:Test>:${level}>" SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# Xlib's macros would rewrite every source after it in a batch: a test source
# that includes an X11 header, directly or through a header of the tree,
# compiles on its own.
function(_qm_keep_xlib_apart target sources)
  _qm_include_names(_QM_XLIB_HEADERS "${_qm_xlib_pattern}" names)
  foreach(source IN LISTS sources)
    _qm_source_includes(${target} ${source} "${_qm_xlib_pattern}" "${names}" found)
    if(found)
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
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
  if(QUILLMOOR_LINKER AND QUILLMOOR_LINKER_WORKS AND type MATCHES "^(SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
    target_link_options(${target} PRIVATE -fuse-ld=${QUILLMOOR_LINKER})
  endif()
  get_target_property(sources ${target} SOURCES)
  if(is_test_code)
    _qm_keep_full_opt(${target} "${sources}")
  endif()
  set(is_light FALSE)
  if(NOT is_test AND target IN_LIST QUILLMOOR_TEST_LEVEL_LIBRARIES AND "${options}" STREQUAL "${tree_options}")
    target_compile_options(${target} PRIVATE ${test_options})
    set(is_light TRUE)
  endif()
  get_target_property(no_unity ${target} QUILLMOOR_NO_UNITY)
  if(QUILLMOOR_UNITY AND NOT no_unity AND is_test AND type STREQUAL "EXECUTABLE")
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUILLMOOR_UNITY_BATCH_SIZE})
    _qm_keep_xlib_apart(${target} "${sources}")
  elseif(QUILLMOOR_UNITY_LIBRARIES AND NOT no_unity AND NOT is_test AND type STREQUAL "STATIC_LIBRARY")
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                                               UNITY_BUILD_BATCH_SIZE ${QUILLMOOR_UNITY_LIBRARY_BATCH_SIZE})
    _qm_keep_xlib_apart(${target} "${sources}")
  endif()
  get_target_property(skip ${target} QUILLMOOR_NO_PCH)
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
      set(shared_links shared_lib_media)
    elseif("shared_lib_base" IN_LIST closure)
      set(shared quillmoor_pch_base)
      set(shared_links shared_lib_base)
    endif()
    # The libraries at the test code's level share one made at that level.
    if(shared AND is_light)
      string(APPEND shared _test_level)
      if(NOT TARGET ${shared})
        _qm_pch_shared(${shared} "${test_options}" ${shared_links})
      endif()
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
