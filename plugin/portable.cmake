# The plug-in's portable parts, free of Win32 headers: the HTTP response header reader,
# URL resolution, the chunked body decoder, DOS device names, text cuts, a station's metadata
# blocks, the scanner's header reader and the ID3v2 frame reader and writer (which inflates
# compressed frames through zlib, the one id3lib links). Built in every configuration, so
# that native tests and the fuzz targets reach them; the plug-in links them in too.
set(OSSEL_PLUGIN_PORTABLE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/input/http_response.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input/http_url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input/http_chunked.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input/device_name.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input/text_cut.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input/radio/icy_metadata.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scanner/scanner_headers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tags/id3v2_frames.cpp)
add_library(ossel_plugin_portable STATIC ${OSSEL_PLUGIN_PORTABLE_SOURCES})
target_include_directories(ossel_plugin_portable PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(ossel_plugin_portable PUBLIC ${id3lib_zlib})
ossel_warnings(ossel_plugin_portable)
target_link_libraries(ossel_plugin_portable PUBLIC ossel_frame_reader)
