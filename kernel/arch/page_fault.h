// For code that must know that a store to a program's memory will not wait.
#pragma once

#include <kavro/lib/types.h>

// Does what a write fault at the address would, and tells whether the write is now possible.
bool make_writable(uintptr_t address);
