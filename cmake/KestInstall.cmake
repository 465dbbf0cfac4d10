# Install rules: the three libraries, their public headers, a CMake package
# (find_package(kest_threads) gives kest::runtime, kest::threads and
# kest::thread_module) and one pkg-config file per library. Everything
# installed is relocatable: paths are relative to where it lands, so
# `cmake --install <build> --prefix <dir>` works without reconfiguring.
include(CMakePackageConfigHelpers)

set(KEST_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kest_threads)

install(TARGETS kestrt kestthreads kestthread_module kest_tsan_suppressions
  EXPORT kest_threads_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT kest_threads_targets
  NAMESPACE kest::
  FILE kest_threadsTargets.cmake
  DESTINATION ${KEST_PACKAGE_DIR})

set(KEST_TSAN_SUPPRESSIONS_FILE ${CMAKE_INSTALL_DATADIR}/kest_threads/tsan.supp)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kest_threadsConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kest_threadsConfig.cmake
  INSTALL_DESTINATION ${KEST_PACKAGE_DIR}
  PATH_VARS KEST_TSAN_SUPPRESSIONS_FILE)
# The SONAME carries the major version, and so does compatibility here.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kest_threadsConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/kest_threadsConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/kest_threadsConfigVersion.cmake
  DESTINATION ${KEST_PACKAGE_DIR})

# pkg-config: the prefix is found from the .pc file's own place.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(KEST_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(KEST_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(KEST_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH pc_up "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" pc_up "${pc_up}")
  set(KEST_PC_PREFIX "\${pcfiledir}/${pc_up}")
  set(KEST_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(KEST_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()

function(kest_pkg_config file lib description requires)
  set(KEST_PC_VARIABLES ${ARGN})
  set(KEST_PC_NAME ${file})
  set(KEST_PC_LIB ${lib})
  set(KEST_PC_DESCRIPTION ${description})
  set(KEST_PC_REQUIRES ${requires})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/kest.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${file}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${file}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
kest_pkg_config(kest-runtime kestrt "The kest host runtime" "")
kest_pkg_config(kest-threads kestthreads "Preemptive system threads for kest programs" "kest-runtime = ${PROJECT_VERSION}"
  "tsan_suppressions=\${prefix}/${CMAKE_INSTALL_DATADIR}/kest_threads/tsan.supp")
kest_pkg_config(kest-thread-module kestthread_module "The kest thread module: threads, mutexes, conditions"
  "kest-threads = ${PROJECT_VERSION}")

# ThreadSanitizer's suppressions (see threads/CMakeLists.txt).
install(FILES ${PROJECT_SOURCE_DIR}/threads/tsan.supp ${PROJECT_BINARY_DIR}/threads/tsan_suppressions.cpp
  DESTINATION ${CMAKE_INSTALL_DATADIR}/kest_threads)

# The licence, and beside it the embedding guide and the tracing notes it
# links to.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/docs/embedding.md
  ${PROJECT_SOURCE_DIR}/docs/tracing.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
