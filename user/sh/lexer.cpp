// Splitting a command line: single quotes keep everything, double quotes keep all but $ and \, a
// backslash keeps the next character, and # starts a comment where a word could start.
#include "lexer.h"
#include <runtime/runtime.h>

namespace {

// Gathers one word piece by piece. `started` is kept apart from `length` because '' and "" make a
// word with no characters, while blanks between words make none.
struct word_builder {
    char* text = nullptr;
    size_t length = 0;
    size_t room = 0;
    bool started = false;

    void add(char c)
    {
        started = true;
        // Keeps a byte for the terminator: the first 32 bytes hold 31 characters, and the next one
        // doubles the room to 64.
        if (!text || length + 1 >= room) {
            room = room ? room * 2 : 32;
            auto* larger = static_cast<char*>(realloc(text, room));
            if (!larger) {
                // A word cut short would run another command than the one typed.
                eprintf("sh: out of memory\n");
                exit(2);
            }
            text = larger;
        }
        text[length++] = c;
        text[length] = 0;
    }

    void add(const char* more)
    {
        started = true;
        while (*more)
            add(*more++);
    }

    // Hands the heap text to the caller, who must free it, and resets the builder for the next
    // word. A word without characters still gets an allocated empty string, so the result is never
    // null.
    char* take()
    {
        if (!text)
            add('\0'), length = 0;
        char* taken = text;
        *this = {};
        return taken;
    }
};

bool is_name_char(char c, bool first)
{
    return is_alpha(c) || c == '_' || (!first && is_digit(c));
}

// Expands $NAME, ${NAME}, $1 to $9, $#, $! or $?; `at` points after the $. Returns where the name ends.
const char* expand(const char* at, word_builder& word, variable_lookup lookup, int last_status)
{
    if (*at == '?') {
        char number[int_text_size];
        snprintf(number, sizeof number, "%d", last_status);
        word.add(number);
        return at + 1;
    }
    bool braced = *at == '{';
    // Steps over the brace when there is one, as `braced` counts as 1.
    const char* name = at + braced;
    const char* end = name;
    if (is_digit(*end) || *end == '#' || *end == '!')
        end++; // an argument, their count, or the last job in the background
    else
        while (is_name_char(*end, end == name))
            end++;
    // No name follows, so the $ stands for itself and scanning goes on right after it.
    if (end == name) {
        word.add('$');
        return at;
    }
    char copy[64];
    size_t length = min<size_t>(end - name, sizeof copy - 1);
    memcpy(copy, name, length);
    copy[length] = 0;
    // Set even when the lookup finds nothing, so an unset variable on its own yields an empty
    // word. The value goes in as it is: blanks in it do not split the word.
    word.started = true;
    if (const char* value = lookup(copy))
        word.add(value);
    if (braced && *end == '}')
        end++;
    return end;
}

token_kind operator_at(const char*& at)
{
    struct spelling {
        const char* text;
        token_kind kind;
    };
    static constexpr spelling operators[] = {
        {">>", token_kind::append},  {">&", token_kind::duplicate}, {"&&", token_kind::and_then},
        {"||", token_kind::or_else}, {"|", token_kind::pipe},       {"&", token_kind::background},
        {";", token_kind::sequence}, {"<", token_kind::input},      {">", token_kind::output},
    };
    // The first match wins, so the two-character spellings must stay ahead of the one-character
    // ones; otherwise >> would be read as two >.
    for (const spelling& each : operators) {
        size_t length = strlen(each.text);
        if (!strncmp(at, each.text, length)) {
            at += length;
            return each.kind;
        }
    }
    return token_kind::end;
}

// Above this a descriptor number is no descriptor that a command could have.
constexpr int largest_descriptor = 255;

// Whether digits at `at` are the descriptor of a redirection: the operator follows them at once.
bool redirection_follows(const char* at)
{
    while (is_digit(*at))
        at++;
    return *at == '<' || *at == '>';
}

// The M of >&M, after the operator; a duplication of anything but a descriptor is refused.
bool take_target(const char*& at, token& made, const char*& error)
{
    if (!is_digit(*at)) {
        error = "syntax error: >& needs a descriptor number";
        return false;
    }
    int target = 0;
    // Clamping at 256 on each digit keeps a long number from overflowing and still leaves it
    // larger than any descriptor accepted.
    for (; is_digit(*at); at++)
        target = min(target * 10 + (*at - '0'), largest_descriptor + 1);
    made.target = target;
    return true;
}

} // namespace

int split_line(const char* line, token* tokens, int capacity, variable_lookup lookup, int last_status,
               const char*& error)
{
    int count = 0;
    bool full = false;
    word_builder word;
    auto finish_word = [&] {
        if (!word.started)
            return true;
        // One slot is kept for the final `end` token: with a capacity of 256, the 256th word is
        // refused. The word then stays in the builder and is freed on the error path.
        if (count + 1 >= capacity)
            return false;
        tokens[count++] = {token_kind::word, word.take()};
        return true;
    };

    for (const char* at = line; *at;) {
        char c = *at;
        if (is_space(c)) {
            full = !finish_word();
            if (full)
                break;
            at++;
        } else if (c == '#' && !word.started) {
            break;
        } else if (c == '\\') {
            // A backslash that ends the line is dropped.
            if (at[1])
                word.add(at[1]), at += 2;
            else
                at++;
        } else if (c == '\'') {
            const char* end = strchr(at + 1, '\'');
            if (!end) {
                error = "unfinished single quote";
                free(word.take());
                free_tokens(tokens, count);
                return -1;
            }
            // The quotes alone start a word, so '' passes an empty argument.
            word.started = true;
            for (const char* inside = at + 1; inside < end; inside++)
                word.add(*inside);
            at = end + 1;
        } else if (c == '"') {
            word.started = true;
            at++;
            while (*at && *at != '"') {
                // Inside double quotes a backslash before any other character is kept as text, so
                // "\n" stays two characters.
                if (*at == '\\' && (at[1] == '"' || at[1] == '\\' || at[1] == '$'))
                    word.add(at[1]), at += 2;
                else if (*at == '$')
                    at = expand(at + 1, word, lookup, last_status);
                else
                    word.add(*at++);
            }
            if (*at != '"') {
                error = "unfinished double quote";
                free(word.take());
                free_tokens(tokens, count);
                return -1;
            }
            at++;
        } else if (c == '$') {
            at = expand(at + 1, word, lookup, last_status);
        } else if (is_digit(c) && !word.started && redirection_follows(at)) {
            // N< N> N>> N>&M: the number belongs to the operator, not to a word.
            int fd = 0;
            for (; is_digit(*at); at++)
                fd = min(fd * 10 + (*at - '0'), largest_descriptor + 1);
            full = count + 1 >= capacity;
            if (full)
                break;
            // operator_at moves `at` past the operator, which redirection_follows has shown to be
            // there. In `2>log` the token gets fd 2, while `a2>log` has a word under way and keeps
            // its 2.
            tokens[count] = {operator_at(at), nullptr, fd};
            if (tokens[count].kind == token_kind::duplicate && !take_target(at, tokens[count], error)) {
                free_tokens(tokens, count);
                return -1;
            }
            count++;
        } else {
            // operator_at works on a copy, so `at` stays put until the operator's token is known
            // to fit.
            const char* next = at;
            token_kind kind = operator_at(next);
            if (kind == token_kind::end) {
                word.add(c);
                at++;
                continue;
            }
            // An operator ends the word before it, as in `ls|wc`. The count is tested after that
            // word is stored, since storing it may have taken the last slot.
            full = !finish_word() || count + 1 >= capacity;
            if (full)
                break;
            tokens[count] = {kind, nullptr};
            at = next;
            if (kind == token_kind::duplicate && !take_target(at, tokens[count], error)) {
                free(word.take());
                free_tokens(tokens, count);
                return -1;
            }
            count++;
        }
    }
    if (full || !finish_word() || count + 1 > capacity) {
        error = "too many words";
        free(word.take());
        free_tokens(tokens, count);
        return -1;
    }
    tokens[count++] = {token_kind::end, nullptr};
    return count;
}

// Operators carry a null text, which free ignores.
void free_tokens(token* tokens, int count)
{
    for (int i = 0; i < count; i++)
        free(tokens[i].text);
}

// Finds only the boundary and expands nothing, so its view of quotes, backslashes and comments
// must agree with split_line's. In `a && b` it returns 2, with `next` at the blank before b.
size_t first_pipeline(const char* line, token_kind& then, const char*& next)
{
    const char* at = line;
    char quote = 0;
    for (; *at; at++) {
        if (quote) {
            // An escaped quote does not close a double-quoted part; in single quotes a backslash
            // is plain text.
            if (*at == '\\' && quote == '"' && at[1])
                at++;
            else if (*at == quote)
                quote = 0;
            continue;
        }
        if (*at == '\\' && at[1]) {
            at++;
        } else if (*at == '\'' || *at == '"') {
            quote = *at;
        } else if (*at == '#' && (at == line || is_space(at[-1]))) {
            break;
        } else if (*at == ';') {
            then = token_kind::sequence;
            next = at + 1;
            return at - line;
        } else if (*at == '|' && at[1] == '|') {
            then = token_kind::or_else;
            next = at + 2;
            return at - line;
        } else if (*at == '&' && at > line && at[-1] == '>') {
            continue; // 2>&1
        } else if (*at == '&') {
            then = at[1] == '&' ? token_kind::and_then : token_kind::background;
            next = at + (at[1] == '&' ? 2 : 1);
            return at - line;
        }
    }
    // Reached at the end of the line or at a comment; `next` goes to the terminator, so the
    // comment's text is never scanned for operators.
    then = token_kind::sequence;
    next = at + strlen(at);
    return at - line;
}
