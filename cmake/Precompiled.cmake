# Precompiled headers for the heavy third-party headers: nlohmann/json
# (included almost everywhere through base/event_sink.h), yaml-cpp and
# cpp-httplib (a single header of some 10,000 lines in the Windows build).
#
# Every C++ target of the project that links one of those libraries (directly
# or through a module) reuses one precompiled header made for its set of
# them, so each header is compiled once per build instead of once per source
# file. Nothing in the modules' CMakeLists.txt asks for it: the assignment is
# made once all targets exist (tev_precompiled_headers, called deferred from
# the top-level CMakeLists.txt). Off by default until its effect on the
# whole build is measured: with debug information the header for
# nlohmann/json alone is a 115 MB file that every source file of a target
# loads, which costs a file that does not use JSON more than it saves
# (2.7 s of CPU more for base/context.cpp in the dev build).
#
# ccache caches both the header's compilation and the files using it only with
# the sloppiness below; the launcher passes it, so a plain `cmake --build`
# gets cache hits as well.

option(TEV_PCH "Precompiled headers for nlohmann/json, yaml-cpp and cpp-httplib" OFF)

if(TEV_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  foreach(lang C CXX)
    set(CMAKE_${lang}_COMPILER_LAUNCHER
        ${CMAKE_COMMAND} -E env "CCACHE_SLOPPINESS=pch_defines,time_macros"
        ${CMAKE_${lang}_COMPILER_LAUNCHER})
  endforeach()
endif()

# The libraries a target links, at any depth, as far as CMake knows them
# here (names, not generator expressions).
function(_tev_link_closure target out)
  set(seen)
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(aliased)
      list(APPEND queue ${aliased})
    endif()
    get_target_property(type ${t} TYPE)
    set(props INTERFACE_LINK_LIBRARIES)
    if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT type MATCHES "IMPORTED")
      list(APPEND props LINK_LIBRARIES)
    endif()
    foreach(prop IN LISTS props)
      get_target_property(libs ${t} ${prop})
      if(libs)
        foreach(lib IN LISTS libs)
          string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
          if(TARGET ${lib})
            list(APPEND queue ${lib})
          endif()
        endforeach()
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Every buildable C++ target defined under `dir`, at any depth.
function(_tev_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _tev_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The target that makes the precompiled header for one set of libraries,
# made on first use: a library of one empty file with the project's flags.
function(_tev_pch_provider key libs headers out)
  set(name tev_pch_${key})
  if(NOT TARGET ${name})
    set(src ${CMAKE_BINARY_DIR}/tev_pch/${key}.cpp)
    file(CONFIGURE OUTPUT ${src} CONTENT "// Holds the precompiled header ${name}.\n")
    add_library(${name} STATIC ${src})
    target_link_libraries(${name} PRIVATE ${libs})
    tev_warnings(${name})
    target_precompile_headers(${name} PRIVATE ${headers})
  endif()
  set(${out} ${name} PARENT_SCOPE)
endfunction()

function(tev_precompiled_headers)
  if(NOT TEV_PCH)
    return()
  endif()
  _tev_targets_below(${CMAKE_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(dir ${t} SOURCE_DIR)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR t MATCHES "^tev_pch_"
       OR NOT dir MATCHES "^${CMAKE_SOURCE_DIR}/")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    if(NOT sources)
      continue()
    endif()
    _tev_link_closure(${t} closure)
    set(key)
    set(libs)
    set(headers)
    if(nlohmann_json::nlohmann_json IN_LIST closure)
      string(APPEND key j)
      list(APPEND libs nlohmann_json::nlohmann_json)
      list(APPEND headers <nlohmann/json.hpp>)
    endif()
    if(yaml-cpp IN_LIST closure OR yaml-cpp::yaml-cpp IN_LIST closure)
      string(APPEND key y)
      list(APPEND libs yaml-cpp)
      list(APPEND headers <yaml-cpp/yaml.h>)
    endif()
    if(httplib::httplib IN_LIST closure)
      string(APPEND key h)
      list(APPEND libs httplib::httplib)
      list(APPEND headers <httplib.h>)
    endif()
    if(key)
      _tev_pch_provider(${key} "${libs}" "${headers}" provider)
      target_precompile_headers(${t} REUSE_FROM ${provider})
    endif()
  endforeach()
endfunction()
