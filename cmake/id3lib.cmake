# id3lib 3.8.3 for the win32 build: Debian's source package (the upstream release with
# Debian's patches applied), fetched at configure time by scripts/fetch-id3lib into a
# cache under build/, compiled into the static library target `id3lib` and linked against
# MinGW's static zlib. Its sources are never part of the repository.
include_guard(GLOBAL)

set(OSSEL_DEPS_CACHE ${CMAKE_SOURCE_DIR}/build/cache CACHE PATH
  "Where third-party sources are fetched to")

execute_process(
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-id3lib ${OSSEL_DEPS_CACHE}
  OUTPUT_VARIABLE OSSEL_ID3LIB_DIR OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE fetch_result)
if(NOT fetch_result EQUAL 0 OR NOT EXISTS ${OSSEL_ID3LIB_DIR}/config.h.win32.in)
  message(FATAL_ERROR "Fetching id3lib failed (scripts/fetch-id3lib ${OSSEL_DEPS_CACHE})")
endif()

find_library(OSSEL_ZLIB_STATIC NAMES libz.a REQUIRED
  DOC "MinGW's static zlib (libz-mingw-w64-dev)")

# config.h: the release's own Windows template, with zlib enabled and the version numbers
# its configure script would substitute, read from that script.
set(id3lib_config_dir ${CMAKE_BINARY_DIR}/_deps/id3lib)
block()
  file(STRINGS ${OSSEL_ID3LIB_DIR}/configure.in id3lib_version_lines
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
  file(READ ${OSSEL_ID3LIB_DIR}/config.h.win32.in id3lib_config)
  string(REPLACE "/* #undef HAVE_ZLIB */" "#define HAVE_ZLIB 1" id3lib_config "${id3lib_config}")
  string(REPLACE "/* #undef HAVE_ZLIB_H */" "#define HAVE_ZLIB_H 1" id3lib_config
    "${id3lib_config}")
  file(CONFIGURE OUTPUT ${id3lib_config_dir}/config.h CONTENT "${id3lib_config}" @ONLY)
endblock()

file(GLOB id3lib_sources CONFIGURE_DEPENDS ${OSSEL_ID3LIB_DIR}/src/*.cpp)
add_library(id3lib STATIC ${id3lib_sources})
# SYSTEM: its headers do not trip our warnings in the code that includes them.
target_include_directories(id3lib SYSTEM PUBLIC
  ${OSSEL_ID3LIB_DIR}/include ${OSSEL_ID3LIB_DIR}/include/id3)
target_include_directories(id3lib PRIVATE ${id3lib_config_dir} ${OSSEL_ID3LIB_DIR}/src)
# ID3LIB_LINKOPTION=1: its headers declare the static library's functions without
# dllimport/dllexport. WIN32 selects its Windows code (file truncation through the Win32
# API); MinGW in strict C++ mode predefines only _WIN32.
target_compile_definitions(id3lib PUBLIC ID3LIB_LINKOPTION=1 PRIVATE HAVE_CONFIG_H WIN32)
# Third-party code: compiled as released, its warnings are not ours to fix.
target_compile_options(id3lib PRIVATE -w)
target_link_libraries(id3lib PUBLIC ${OSSEL_ZLIB_STATIC})
