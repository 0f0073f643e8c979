// Variables as a list of NAME=value texts, each with its mark for the environment.
#include "variables.h"
#include <runtime/runtime.h>

namespace {

constexpr int max_variables = 128;
// The extra slot keeps the list ended by a null even when full. Each text is a malloc block that
// this table owns, and exported[i] belongs to entries[i], so the two must move together.
char* entries[max_variables + 1];
bool exported[max_variables];
int entry_count;

// The '=' test makes the match exact: PATH with length 4 does not find PATHS=1. It is read only
// after the prefix matched, so it stays inside the text.
int find(const char* name, size_t length)
{
    for (int i = 0; i < entry_count; i++) {
        if (!strncmp(entries[i], name, length) && entries[i][length] == '=')
            return i;
    }
    return -1;
}

void store(const char* name, size_t length, const char* value)
{
    // Two more bytes for the '=' and the final null: A and xy need 1 + 2 + 2 = 5.
    size_t size = length + strlen(value) + 2;
    auto* text = static_cast<char*>(malloc(size));
    if (!text)
        return;
    memcpy(text, name, length);
    text[length] = '=';
    strcpy(text + length + 1, value);
    int at = find(name, length);
    if (at >= 0) {
        // The new text is complete by now, so the value may point into the entry that is freed
        // here.
        free(entries[at]);
        entries[at] = text;
    } else if (entry_count < max_variables) {
        exported[entry_count] = false;
        entries[entry_count++] = text;
        entries[entry_count] = nullptr;
    } else {
        free(text);
        eprintf("sh: too many variables\n");
    }
}

} // namespace

// The name need not be null-terminated, so assign can pass the part before '='. Names such as 1 or
// # fail here, while set_variable stores them unchecked.
bool is_valid_name(const char* name, size_t length)
{
    if (length == 0 || is_digit(name[0]))
        return false;
    for (size_t i = 0; i < length; i++) {
        if (!is_alnum(name[i]) && name[i] != '_')
            return false;
    }
    return true;
}

const char* get_variable(const char* name)
{
    int at = find(name, strlen(name));
    // The result points into the stored text and holds only until that variable is set again or
    // unset.
    return at < 0 ? nullptr : strchr(entries[at], '=') + 1;
}

void set_variable(const char* name, const char* value)
{
    store(name, strlen(name), value);
}

void unset_variable(const char* name)
{
    int at = find(name, strlen(name));
    if (at < 0)
        return;
    free(entries[at]);
    entry_count--;
    // The last entry fills the gap, so order is not kept; when it is itself the one removed, it is
    // copied onto itself and then cleared.
    entries[at] = entries[entry_count];
    exported[at] = exported[entry_count];
    entries[entry_count] = nullptr;
}

bool assign(const char* text)
{
    const char* equals = strchr(text, '=');
    if (!equals || !is_valid_name(text, equals - text))
        return false;
    store(text, equals - text, equals + 1);
    return true;
}

void export_variable(const char* text)
{
    int at = find(text, strcspn(text, "="));
    if (at >= 0)
        exported[at] = true;
}

void import_environment(char** from)
{
    for (; from && *from; from++) {
        if (!assign(*from))
            continue;
        int at = find(*from, strcspn(*from, "="));
        // The lookup can still miss after a valid assignment, since store drops a new variable
        // when the table is full.
        if (at >= 0)
            exported[at] = true;
    }
}

char** environment()
{
    // The array is shared by all calls and borrows the texts from entries, so a later call, set or
    // unset can change what an earlier caller holds.
    static char* chosen[max_variables + 1];
    int count = 0;
    for (int i = 0; i < entry_count; i++) {
        if (exported[i])
            chosen[count++] = entries[i];
    }
    chosen[count] = nullptr;
    return chosen;
}

void print_variables(bool only_exported)
{
    for (int i = 0; i < entry_count; i++) {
        const char* text = entries[i];
        if ((exported[i] || !only_exported) && is_valid_name(text, strcspn(text, "=")))
            printf("%s\n", text);
    }
}
