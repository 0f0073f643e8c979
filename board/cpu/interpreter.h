// What the processor needs of the instruction handlers.
#pragma once

#include <board/cpu/processor.h>

namespace board {

// Makes every word of the page undecoded.
void clear_code(code_page& page);

// Makes one word undecoded, and tells whether it had been decoded.
bool clear_code(instruction& decoded);

// Both start at the program counter and leave it settled.
void run_page(processor& cpu, code_page& page, s64 budget);
void run_word(processor& cpu, u32 word);

} // namespace board
