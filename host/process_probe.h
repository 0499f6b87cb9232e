// What the process holds: its threads, open handles, heap and committed memory, so a
// test can tell whether many playbacks leave anything behind.
#pragma once

#include <windows.h>

#include <cstdint>
#include <set>
#include <string>

// Identifiers of the process's threads.
std::set<DWORD> thread_ids();

// The open handle values of the process (below a probe limit: Wine gives no count).
std::set<uintptr_t> handle_values();

// The handles open now that were not in before, as "0xVALUE:Kind" items separated by
// commas ("none" when there are none).
std::string new_handles(const std::set<uintptr_t>& before);

// Logs one resources line: open handles, heap bytes in use and committed private bytes.
void log_resources(const char* when);
