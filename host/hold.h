// The hold verb: the plug-in stays loaded, as in a running player, until a file appears,
// so a test can see what another program (an installer) meets while the DLL is in use.
#pragma once

#include <string>

// Logs "holding", then waits until a file exists at release_path (checked every 50 ms of
// real time, for at most two minutes) and logs "released" or "hold_timeout". Returns 0
// once released, 1 after the time ran out.
int run_hold(const std::string& release_path);
