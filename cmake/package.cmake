# The release (win32): the installer (NSIS) and the archive (zip) of in_ossel.dll and
# ossel-decode.exe, built into dist/ of the build tree with every build; scripts/package
# copies them into build/dist/.
#
# - dist/bin/                   in_ossel.dll and ossel-decode.exe as shipped: stripped of
#                               symbols and debugging sections
# - dist/ossel-VERSION/         what the archive holds (tools/package/stage_release.py)
# - dist/ossel-VERSION.zip      that folder, zipped
# - dist/ossel-VERSION-setup.exe  the installer (resources/installer/ossel.nsi), which
#                               shows dist/licences.txt, every licence text in one
# ossel_add_installer() builds another installer too (the tests' older build).
include_guard(GLOBAL)

if(NOT TARGET in_ossel OR NOT TARGET ossel-decode)
  return()
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(OSSEL_MAKENSIS makensis DOC "NSIS's compiler (Debian's nsis package)")
find_program(OSSEL_ZIP zip DOC "Info-ZIP's zip (Debian's zip package)")
if(NOT OSSEL_MAKENSIS OR NOT OSSEL_ZIP)
  message(WARNING "makensis or zip not found: no installer or release archive, and the "
    "installer tests fail (scripts/setup installs them)")
endif()

set(OSSEL_DIST_DIR ${CMAKE_BINARY_DIR}/dist)
set(OSSEL_RELEASE_NAME ossel-${OSSEL_VERSION})
set(OSSEL_INSTALLER ${OSSEL_DIST_DIR}/${OSSEL_RELEASE_NAME}-setup.exe)
set(OSSEL_RELEASE_ZIP ${OSSEL_DIST_DIR}/${OSSEL_RELEASE_NAME}.zip)
set(OSSEL_LICENCES_TEXT ${OSSEL_DIST_DIR}/licences.txt)
set(OSSEL_INSTALLER_SCRIPT ${CMAKE_SOURCE_DIR}/resources/installer/ossel.nsi)

# Writes the program of `target` to `out` without its symbols and debugging sections (half
# its size: libstdc++'s and the runtime's come along when they are linked in statically).
function(ossel_shipped_copy target out)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_STRIP} -o ${out} $<TARGET_FILE:${target}>
    DEPENDS ${target}
    VERBATIM)
endfunction()
set(OSSEL_SHIPPED_PLUGIN ${OSSEL_DIST_DIR}/bin/in_ossel.dll)
set(OSSEL_SHIPPED_DECODER ${OSSEL_DIST_DIR}/bin/ossel-decode.exe)
ossel_shipped_copy(in_ossel ${OSSEL_SHIPPED_PLUGIN})
ossel_shipped_copy(ossel-decode ${OSSEL_SHIPPED_DECODER})

# The Debian version of the id3lib sources built (the first line of their changelog).
file(STRINGS ${OSSEL_ID3LIB_SOURCE}/debian/changelog id3lib_changelog LIMIT_COUNT 1)
if(NOT id3lib_changelog MATCHES "^id3lib3\\.8\\.3 \\(([^)]+)\\)")
  message(FATAL_ERROR "${OSSEL_ID3LIB_SOURCE}/debian/changelog names no version")
endif()
set(ID3LIB_DEBIAN_VERSION ${CMAKE_MATCH_1})

# The licence texts of what the DLL links in, as Debian's packages ship them.
set(release_licences
  "${OSSEL_ID3LIB_SOURCE}/COPYING|id3lib-COPYING.txt|id3lib 3.8.3: GNU Library General Public License, version 2"
  "/usr/share/doc/libz-mingw-w64/copyright|zlib.txt|zlib"
  "/usr/share/doc/mingw-w64-common/copyright|mingw-w64.txt|The MinGW-w64 runtime and its POSIX threads library")

# The plug-in's export list (in_ossel.def), from the DLL's sources.
get_target_property(plugin_sources in_ossel SOURCES)
get_target_property(plugin_source_dir in_ossel SOURCE_DIR)
list(FILTER plugin_sources INCLUDE REGEX "\\.def$")
list(TRANSFORM plugin_sources PREPEND ${plugin_source_dir}/ REGEX "^[^/]")
set(OSSEL_PLUGIN_DEF_FILE ${plugin_sources})

configure_file(${CMAKE_SOURCE_DIR}/resources/release/README.txt
  ${OSSEL_DIST_DIR}/README.in.txt @ONLY)

# What the archive holds: kind|source|path in the archive[|title]. text: CR LF line ends;
# licence: text, and part of licences.txt.
set(manifest_lines
  "file|${OSSEL_SHIPPED_PLUGIN}|in_ossel.dll"
  "file|${OSSEL_SHIPPED_DECODER}|ossel-decode.exe"
  "text|${OSSEL_DIST_DIR}/README.in.txt|README.txt"
  "text|${OSSEL_ID3LIB_PATCH}|licences/id3lib-fixes.patch"
  "file|$<TARGET_FILE:ossel_plugin_core>|relink/libossel_plugin_core.a"
  "file|$<TARGET_FILE:ossel_plugin_portable>|relink/libossel_plugin_portable.a"
  "file|$<TARGET_FILE:ossel_decoder>|relink/libossel_decoder.a"
  "file|$<TARGET_FILE:ossel_frame_reader>|relink/libossel_frame_reader.a"
  "file|$<FILTER:$<TARGET_OBJECTS:in_ossel>,INCLUDE,\\.res$>|relink/in_ossel.res"
  "text|${OSSEL_PLUGIN_DEF_FILE}|relink/in_ossel.def"
  "file|${CMAKE_SOURCE_DIR}/resources/release/relink.sh|relink/relink.sh")
foreach(licence IN LISTS release_licences)
  string(REPLACE "|" ";" parts "${licence}")
  list(GET parts 0 source)
  list(GET parts 1 name)
  list(GET parts 2 title)
  list(APPEND manifest_lines "licence|${source}|licences/${name}|${title}")
endforeach()
list(JOIN manifest_lines "\n" manifest)
set(OSSEL_RELEASE_MANIFEST ${OSSEL_DIST_DIR}/manifest.txt)
file(GENERATE OUTPUT ${OSSEL_RELEASE_MANIFEST} CONTENT "${manifest}\n")

set(stage_depends ${OSSEL_SHIPPED_PLUGIN} ${OSSEL_SHIPPED_DECODER} in_ossel ossel_plugin_core ossel_plugin_portable
  ossel_decoder ossel_frame_reader ${CMAKE_SOURCE_DIR}/tools/package/stage_release.py
  ${OSSEL_DIST_DIR}/README.in.txt ${OSSEL_ID3LIB_PATCH}
  ${CMAKE_SOURCE_DIR}/resources/release/relink.sh ${OSSEL_RELEASE_MANIFEST})
set(zip_args)
if(OSSEL_ZIP)
  set(zip_args --zip ${OSSEL_RELEASE_ZIP} --zip-program ${OSSEL_ZIP})
endif()
add_custom_command(OUTPUT ${OSSEL_RELEASE_ZIP} ${OSSEL_LICENCES_TEXT}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/package/stage_release.py
          --manifest ${OSSEL_RELEASE_MANIFEST} --stage ${OSSEL_DIST_DIR}/${OSSEL_RELEASE_NAME}
          --licences ${OSSEL_LICENCES_TEXT} --heading "Ossel ${OSSEL_VERSION}, ${OSSEL_COPYRIGHT}"
          ${zip_args}
  DEPENDS ${stage_depends}
  COMMENT "Release archive ${OSSEL_RELEASE_NAME}.zip"
  VERBATIM)
add_custom_target(ossel_release_zip ALL DEPENDS ${OSSEL_RELEASE_ZIP} ${OSSEL_LICENCES_TEXT})

# Builds the installer `out` of the DLL `dll`, called version, as target `target`.
function(ossel_add_installer target dll version out)
  if(NOT OSSEL_MAKENSIS)
    return()
  endif()
  ossel_version_quad(v ${version})
  add_custom_command(OUTPUT ${out}
    COMMAND ${OSSEL_MAKENSIS} -V2 -INPUTCHARSET UTF8 -DVERSION=${version}
            -DVERSION_QUAD=${v_QUAD} -DPUBLISHER=${OSSEL_PUBLISHER}
            -DCOPYRIGHT=${OSSEL_COPYRIGHT} -DPLUGIN_DLL=${dll}
            -DLICENCES=${OSSEL_LICENCES_TEXT} -DOUTFILE=${out} ${OSSEL_INSTALLER_SCRIPT}
    DEPENDS ${dll} ${OSSEL_INSTALLER_SCRIPT} ${OSSEL_LICENCES_TEXT}
    COMMENT "Installer ${out}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${out})
endfunction()

ossel_add_installer(ossel_installer ${OSSEL_SHIPPED_PLUGIN} ${OSSEL_VERSION} ${OSSEL_INSTALLER})
