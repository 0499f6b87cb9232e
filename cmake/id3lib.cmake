# id3lib 3.8.3: Debian's source package (the upstream release with Debian's patches
# applied), which scripts/setup fetches into the cache under build/. Configuring copies
# its src/ and include/ into the build tree and applies our own fixes to the copy
# (cmake/id3lib-fixes.patch, which says what they mend); the cache is never changed, and
# its sources are never part of the repository. The static library target `id3lib` is
# built from the patched copy: for win32 against MinGW's static zlib, natively (unit
# tests under the sanitizers, the fuzz target) against the system's zlib.
include_guard(GLOBAL)

set(OSSEL_DEPS_CACHE ${CMAKE_SOURCE_DIR}/build/cache CACHE PATH
  "Where scripts/setup puts third-party sources")
set(OSSEL_ID3LIB_PATCH ${CMAKE_SOURCE_DIR}/cmake/id3lib-fixes.patch)

# The fetched tree: the newest Debian revision in the cache.
file(GLOB id3lib_trees LIST_DIRECTORIES true ${OSSEL_DEPS_CACHE}/id3lib3.8.3-*)
list(SORT id3lib_trees)
set(OSSEL_ID3LIB_SOURCE "")
foreach(tree IN LISTS id3lib_trees)
  if(EXISTS ${tree}/config.h.win32.in AND EXISTS ${tree}/src/c_wrapper.cpp)
    set(OSSEL_ID3LIB_SOURCE ${tree})
  endif()
endforeach()
if(OSSEL_ID3LIB_SOURCE STREQUAL "")
  message(FATAL_ERROR "id3lib's sources are not in ${OSSEL_DEPS_CACHE}: run scripts/setup, "
    "which fetches them there, then configure again")
endif()

find_program(OSSEL_PATCH_PROGRAM patch REQUIRED DOC "applies cmake/id3lib-fixes.patch")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${OSSEL_ID3LIB_PATCH})

# The patched copy, made again whenever the fetched tree or the patch changes.
set(id3lib_dir ${CMAKE_BINARY_DIR}/_deps/id3lib)
set(OSSEL_ID3LIB_DIR ${id3lib_dir}/tree)
file(SHA256 ${OSSEL_ID3LIB_PATCH} id3lib_patch_hash)
set(id3lib_stamp "${OSSEL_ID3LIB_SOURCE} ${id3lib_patch_hash}")
set(id3lib_stamp_file ${id3lib_dir}/patched.stamp)
set(id3lib_old_stamp "")
if(EXISTS ${id3lib_stamp_file})
  file(READ ${id3lib_stamp_file} id3lib_old_stamp)
endif()
if(NOT id3lib_old_stamp STREQUAL id3lib_stamp)
  file(REMOVE_RECURSE ${OSSEL_ID3LIB_DIR} ${id3lib_stamp_file})
  file(MAKE_DIRECTORY ${OSSEL_ID3LIB_DIR})
  file(COPY ${OSSEL_ID3LIB_SOURCE}/src ${OSSEL_ID3LIB_SOURCE}/include
    DESTINATION ${OSSEL_ID3LIB_DIR})
  execute_process(
    COMMAND ${OSSEL_PATCH_PROGRAM} -p1 --batch --forward --quiet -i ${OSSEL_ID3LIB_PATCH}
    WORKING_DIRECTORY ${OSSEL_ID3LIB_DIR}
    RESULT_VARIABLE patch_result OUTPUT_VARIABLE patch_output ERROR_VARIABLE patch_output)
  if(NOT patch_result EQUAL 0)
    message(FATAL_ERROR "cmake/id3lib-fixes.patch does not apply to ${OSSEL_ID3LIB_SOURCE}:\n"
      "${patch_output}")
  endif()
  file(WRITE ${id3lib_stamp_file} "${id3lib_stamp}")
endif()

if(WIN32)
  find_library(OSSEL_ZLIB_STATIC NAMES libz.a REQUIRED
    DOC "MinGW's static zlib (libz-mingw-w64-dev)")
  set(id3lib_zlib ${OSSEL_ZLIB_STATIC})
else()
  find_package(ZLIB REQUIRED)
  set(id3lib_zlib ZLIB::ZLIB)
endif()

# config.h: the release's own Windows template, with zlib enabled and the version numbers
# its configure script would substitute, read from that script. Natively the template
# serves as well, told of the POSIX headers and mkstemp.
block()
  file(STRINGS ${OSSEL_ID3LIB_SOURCE}/configure.in id3lib_version_lines
    REGEX "^ID3LIB_(NAME|MAJOR_VERSION|MINOR_VERSION|PATCH_VERSION|INTERFACE_AGE|BINARY_AGE)=")
  foreach(line IN LISTS id3lib_version_lines)
    string(REGEX MATCH "^([A-Z0-9_]+)=(.*)$" _ ${line})
    set(${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
  endforeach()
  foreach(var ID3LIB_NAME ID3LIB_MAJOR_VERSION ID3LIB_MINOR_VERSION ID3LIB_PATCH_VERSION
      ID3LIB_INTERFACE_AGE ID3LIB_BINARY_AGE)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "id3lib's configure.in does not set ${var}")
    endif()
  endforeach()
  set(ID3LIB_VERSION ${ID3LIB_MAJOR_VERSION}.${ID3LIB_MINOR_VERSION}.${ID3LIB_PATCH_VERSION})
  set(ID3LIB_FULLNAME ${ID3LIB_NAME}-${ID3LIB_VERSION})
  set(PACKAGE ${ID3LIB_NAME})
  file(READ ${OSSEL_ID3LIB_SOURCE}/config.h.win32.in id3lib_config)
  string(REPLACE "/* #undef HAVE_ZLIB */" "#define HAVE_ZLIB 1" id3lib_config "${id3lib_config}")
  string(REPLACE "/* #undef HAVE_ZLIB_H */" "#define HAVE_ZLIB_H 1" id3lib_config
    "${id3lib_config}")
  if(NOT WIN32)
    string(APPEND id3lib_config "\n#define HAVE_UNISTD_H 1\n#define HAVE_SYS_STAT_H 1\n"
      "#define HAVE_MKSTEMP 1\n")
  endif()
  file(CONFIGURE OUTPUT ${id3lib_dir}/config/config.h CONTENT "${id3lib_config}" @ONLY)
endblock()

file(GLOB id3lib_sources ${OSSEL_ID3LIB_DIR}/src/*.cpp)
add_library(id3lib STATIC ${id3lib_sources})
# SYSTEM: its headers do not trip our warnings in the code that includes them.
target_include_directories(id3lib SYSTEM PUBLIC
  ${OSSEL_ID3LIB_DIR}/include ${OSSEL_ID3LIB_DIR}/include/id3)
target_include_directories(id3lib PRIVATE ${id3lib_dir}/config ${OSSEL_ID3LIB_DIR}/src)
target_compile_definitions(id3lib PRIVATE HAVE_CONFIG_H)
if(WIN32)
  # ID3LIB_LINKOPTION=1: its headers declare the static library's functions without
  # dllimport/dllexport. WIN32 selects its Windows code (file truncation through the
  # Win32 API); MinGW in strict C++ mode predefines only _WIN32.
  target_compile_definitions(id3lib PUBLIC ID3LIB_LINKOPTION=1 PRIVATE WIN32)
endif()
# Third-party code: compiled as released (with our fixes), its warnings are not ours.
target_compile_options(id3lib PRIVATE -w)
target_link_libraries(id3lib PUBLIC ${id3lib_zlib})
