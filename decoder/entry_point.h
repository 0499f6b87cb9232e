// Marks the definitions of the library's public functions.
#pragma once

// On 32-bit x86 the library is built for a 16-byte aligned stack (no realignment in every
// function that spills vectors, and one register more in the inner loops), while callers on
// Windows guarantee 4 bytes: each public function realigns the stack on entry.
#if defined(__i386__) && defined(__GNUC__)
#define OSSEL_ENTRY_POINT __attribute__((force_align_arg_pointer))
#else
#define OSSEL_ENTRY_POINT
#endif
