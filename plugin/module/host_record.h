// The InputModule record the host finds through winampGetInModule2 and fills with its
// window, hooks and output (defined in module.cpp). Playback reaches the host through it.
#pragma once

#include "plugin/module/module_abi.h"

extern InputModule input_module;
