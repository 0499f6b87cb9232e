// The scan of a playback's HTTP stream on a thread of its own, so that the start does not
// wait on a slow or stalled server for the scan's second connection: the length and the
// bitrate arrive when the scan ends. A stop ends the scan's waits at once (its stream
// options carry the stop event).
#pragma once

#include <windows.h>

#include "plugin/input/input_stream.h"
#include "plugin/scanner/scanner.h"

struct BackgroundScan;

// Starts scanning the URL with options on a new thread. Returns the scan, which the
// caller ends with background_scan_end; null when memory or the thread cannot be had.
BackgroundScan* background_scan_start(const char* name, const StreamOptions& options);

// Waits at most timeout_ms for the scan to end, less when cancel (may be null) is
// signalled first; true when it has ended.
bool background_scan_wait(BackgroundScan* scan, DWORD timeout_ms, HANDLE cancel);

// Whether the scan has ended (never waits). Any thread.
bool background_scan_done(const BackgroundScan* scan);

// Once the scan has ended: true, with *info the scan's figures when it ran (untouched
// when it failed) and *failure why it failed (empty when it ran); either output may be
// null. False, outputs untouched, while it runs.
bool background_scan_result(const BackgroundScan* scan, AacFileInfo* info, StreamFailure* failure);

// Waits for the scan's thread (after the caller signalled the options' cancel event, or
// for as long as the scan takes) and frees it; null is ignored.
void background_scan_end(BackgroundScan* scan);
