// Variables as a list of NAME=value texts, which is also the environment of every command.
#include "variables.h"
#include <runtime/runtime.h>

namespace {

constexpr int max_variables = 128;
char* entries[max_variables + 1];
int entry_count;

int find(const char* name, size_t length)
{
    for (int i = 0; i < entry_count; i++) {
        if (!strncmp(entries[i], name, length) && entries[i][length] == '=')
            return i;
    }
    return -1;
}

bool valid_name(const char* name, size_t length)
{
    if (length == 0 || is_digit(name[0]))
        return false;
    for (size_t i = 0; i < length; i++) {
        if (!is_alnum(name[i]) && name[i] != '_')
            return false;
    }
    return true;
}

void store(const char* name, size_t length, const char* value)
{
    size_t size = length + strlen(value) + 2;
    auto* text = static_cast<char*>(malloc(size));
    if (!text)
        return;
    memcpy(text, name, length);
    text[length] = '=';
    strcpy(text + length + 1, value);
    int at = find(name, length);
    if (at >= 0) {
        free(entries[at]);
        entries[at] = text;
    } else if (entry_count < max_variables) {
        entries[entry_count++] = text;
        entries[entry_count] = nullptr;
    } else {
        free(text);
        eprintf("sh: too many variables\n");
    }
}

} // namespace

const char* get_variable(const char* name)
{
    int at = find(name, strlen(name));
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
    entries[at] = entries[--entry_count];
    entries[entry_count] = nullptr;
}

bool assign(const char* text)
{
    const char* equals = strchr(text, '=');
    if (!equals || !valid_name(text, equals - text))
        return false;
    store(text, equals - text, equals + 1);
    return true;
}

void import_environment(char** from)
{
    for (; from && *from; from++)
        assign(*from);
}

char** environment()
{
    return entries;
}

void print_variables()
{
    for (int i = 0; i < entry_count; i++)
        printf("%s\n", entries[i]);
}
