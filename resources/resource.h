// Resource numbers of in_ossel.dll, shared by the .rc file and the plug-in's code.
#pragma once

#define OSSEL_VERSION_MAJOR 0
#define OSSEL_VERSION_MINOR 1
#define OSSEL_VERSION_TEXT "0.1"

// Dialog templates: configuration 101, file information 102, and the frame editors 103
// (edit a frame), 104 (add a frame) and 105 (add a set of common frames).
