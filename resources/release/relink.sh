#!/bin/sh
# Relinks in_ossel.dll from the object code in this folder (our part of the plug-in:
# its static libraries, its compiled resources and its export list) and the id3lib and
# zlib static libraries given, with MinGW-w64's 32-bit compiler (CXX, by default
# i686-w64-mingw32-g++-posix). Writes in_ossel.dll into this folder.
set -eu
if [ $# -ne 2 ]; then
  echo "usage: sh relink.sh LIBID3LIB.a LIBZ.a" >&2
  exit 2
fi
absolute() { (cd "$(dirname "$1")" && printf '%s/%s\n' "$(pwd)" "$(basename "$1")"); }
id3lib=$(absolute "$1")
zlib=$(absolute "$2")
cd "$(dirname "$0")"
"${CXX:-i686-w64-mingw32-g++-posix}" -static-libgcc -static-libstdc++ -static -shared \
  -o in_ossel.dll in_ossel.def in_ossel.res \
  -Wl,--whole-archive libossel_plugin_core.a -Wl,--no-whole-archive \
  libossel_plugin_portable.a libossel_decoder.a libossel_frame_reader.a "$id3lib" "$zlib" \
  -lws2_32 -lcomctl32 -luser32 -lgdi32 -lkernel32
