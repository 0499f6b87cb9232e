# GoogleTest for the win32 build: Debian's googletest sources (libgtest-dev installs them
# in /usr/src/googletest), compiled with the cross toolchain as part of this build and
# linked statically like every other program. Provides GTest::gtest and GTest::gtest_main.
include_guard(GLOBAL)

set(OSSEL_GOOGLETEST_SOURCE_DIR /usr/src/googletest/googletest CACHE PATH
  "GoogleTest sources compiled for the win32 tests")
if(NOT EXISTS ${OSSEL_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${OSSEL_GOOGLETEST_SOURCE_DIR} "
    "(scripts/setup installs libgtest-dev)")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(gtest_build_tests OFF CACHE BOOL "" FORCE)
set(gtest_build_samples OFF CACHE BOOL "" FORCE)
block()
  set(BUILD_SHARED_LIBS OFF)
  # SYSTEM: its headers do not trip our warnings in the test sources.
  add_subdirectory(${OSSEL_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/_deps/googletest
    EXCLUDE_FROM_ALL SYSTEM)
endblock()
