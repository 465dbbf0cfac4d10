# kest_add_library: one layer of the project (runtime, threads, module) as
#   <name>_headers  in-tree interface target: the layer's public include
#                   directory and those of the layers below it;
#   <name>_obj      the compiled objects, with hidden visibility: a public
#                   header marks what is exported. Tests and benchmarks that
#                   need internals (or wrap calls at link time) link these and
#                   pick the libraries below themselves;
#   <name>          the versioned shared library installed for embedders,
#                   also reachable as kest::<EXPORT_NAME>.
#
# kest_add_library(<name> EXPORT_NAME <n> SOURCES <src>... [DEPENDS <lib>...])
# DEPENDS names the shared libraries of the layers below.
function(kest_add_library name)
  cmake_parse_arguments(arg "" "EXPORT_NAME" "SOURCES;DEPENDS" ${ARGN})
  set(include_dir ${CMAKE_CURRENT_SOURCE_DIR}/include)
  file(GLOB public_headers CONFIGURE_DEPENDS ${include_dir}/kest/*.h)

  add_library(${name}_headers INTERFACE)
  target_include_directories(${name}_headers INTERFACE ${include_dir})
  target_link_libraries(${name}_headers INTERFACE Threads::Threads)
  foreach(dep IN LISTS arg_DEPENDS)
    target_link_libraries(${name}_headers INTERFACE ${dep}_headers)
  endforeach()
  target_compile_features(${name}_headers INTERFACE cxx_std_20)

  add_library(${name}_obj OBJECT ${arg_SOURCES})
  target_include_directories(${name}_obj PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name}_obj PUBLIC ${name}_headers)
  set_target_properties(${name}_obj PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  # The switch and interrupt fast paths are a handful of instructions: calls
  # between a library's own functions bind directly (no PLT), and the host's
  # thread-local kest_state is reached without a __tls_get_addr call (the
  # libraries are linked at start-up, never dlopen'ed late, so static TLS is
  # available).
  target_compile_options(${name}_obj PRIVATE -fno-semantic-interposition -ftls-model=initial-exec)
  # Under clang the layers' own sources are built with the thread-safety
  # analysis (kest/lock_annotations.h): with -Werror a function that touches
  # a guarded field, or calls one that needs a lock, without holding it
  # fails the build. Other compilers see no annotations.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${name}_obj PRIVATE -Wthread-safety)
  endif()

  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_obj>)
  kest_shared_library_properties(${name})
  target_sources(${name} PUBLIC FILE_SET HEADERS BASE_DIRS ${include_dir} FILES ${public_headers})
  target_link_libraries(${name} PUBLIC ${arg_DEPENDS} Threads::Threads)
  target_compile_features(${name} INTERFACE cxx_std_20)
  set_target_properties(${name} PROPERTIES EXPORT_NAME ${arg_EXPORT_NAME})
  add_library(kest::${arg_EXPORT_NAME} ALIAS ${name})
endfunction()

# What every shared library of the project gets: the SONAME carries the major
# version; an installed library finds the others beside it ($ORIGIN), so a
# program needs only its own run path to the directory; calls from one
# source of the library into another bind directly.
function(kest_shared_library_properties name)
  set_target_properties(${name} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "$ORIGIN")
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic-functions)
endfunction()
