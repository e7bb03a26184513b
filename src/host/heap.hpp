#pragma once

// How the host-side programs keep their heap.

#include <malloc.h>

namespace tavrok::host {

// Freed memory at the top of the heap up to this size stays with the process. The command line and
// the daemon build and drop JSON trees of a megabyte or more (listings, BOX lists); with the C
// library's default the heap shrinks after each one and the next faults every page in again,
// which made parsing a 2,000-entry listing several times slower depending on what ran before.
inline constexpr int kKeptHeapTopBytes = 16 * 1024 * 1024;

// Applies kKeptHeapTopBytes; called once at the start of the program, before any thread exists.
inline void keep_heap_top() { (void)::mallopt(M_TOP_PAD, kKeptHeapTopBytes); }

}  // namespace tavrok::host
