// The host's use of the extended entries of later players: extended file information
// (the media library's columns) and extended read (conversion without playing).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

struct ExtendedOptions {
    bool wide = false;               // the W entry points, the name's bytes taken as UTF-8
    int outlen = 4096;               // characters given to the file information call
    int bps = 16;                    // what *bps holds when extended read is opened
    std::vector<int> chunks{65536};  // getData sizes, used in turn
    int readers = 1;                 // readers read at once, each on a thread of its own
    std::string read_out;            // WAV file of reader 0; reader k writes NAME-k.wav
    long long kill_after = -1;       // set the killswitch once this many bytes came
    int cycles = 1;                  // open / small read / close this many times
    bool close_twice = false;        // close again, and read from the closed handle
    int race_rounds = 0;             // rounds of a getData thread racing a close
};

// Calls winampGetExtendedFileInfo(W) for each key and logs each answer: the result, the
// value, where its NUL stands and whether anything past outlen was written.
int run_extended_info(HMODULE dll, const std::string& file, const std::vector<std::string>& keys,
                      const ExtendedOptions& o);

// Opens the file for extended read (o.readers readers, all open at once), reads each to
// its end on its own thread in getData calls of the given sizes and writes the PCM to
// WAV files, then closes them; logs what each call gave. With o.cycles above 1 it
// instead opens, reads a little and closes that many times and logs the process's
// resources. With o.race_rounds it instead, in each round, opens a reader, reads it on a
// thread of its own in small calls while the main thread closes it after a varying
// delay, and logs how many calls on the closed handle gave bytes. Returns 0, or 1 when
// an open failed.
int run_extended_read(HMODULE dll, const std::string& file, const ExtendedOptions& o);

// Parses "A,B,C" (each at least 1) into sizes; false when it is not such a list.
bool parse_chunk_list(const char* text, std::vector<int>* sizes);
