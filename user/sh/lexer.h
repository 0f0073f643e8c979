// The words and operators of one command line, after quoting and expansion.
#pragma once

#include <kavro/abi/types.h>

enum class token_kind : u8 {
    word,
    pipe,       // |
    background, // &
    sequence,   // ; or the end of a line
    and_then,   // &&
    or_else,    // ||
    input,      // [N]<
    output,     // [N]>
    append,     // [N]>>
    duplicate,  // [N]>&M
    end,
};

struct token {
    token_kind kind;
    char* text;      // of a word, on the heap
    int fd = -1;     // of a redirection, when a number comes before it
    int target = -1; // of a duplication: the descriptor that is copied
};

// Looks up $NAME; null when it is not set.
using variable_lookup = const char* (*)(const char* name);

// Splits and expands the line into at most `capacity` tokens, the last of kind `end`. Returns the count,
// or -1 with a message in `error` (an unfinished quote, too many words).
int split_line(const char* line, token* tokens, int capacity, variable_lookup lookup, int last_status,
               const char*& error);
void free_tokens(token* tokens, int count);

// The length of the first pipeline of the line, up to an unquoted ; & && || or the end; `then` is what
// ends it (sequence at the end of the line), `next` where the rest begins.
size_t first_pipeline(const char* line, token_kind& then, const char*& next);
