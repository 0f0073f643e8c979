// A program for exec to start. It checks what it finds, as its environment says: the layout of its stack,
// its ids, or it dumps core at a known place.
#include <runtime/runtime.h>
#include <support/check.h>

namespace {

const char* variable(char** envp, const char* name)
{
    size_t length = strlen(name);
    for (char** each = envp; *each; each++)
        if (strncmp(*each, name, length) == 0 && (*each)[length] == '=')
            return *each + length + 1;
    return "";
}

u32* check_static_vector(u32* auxiliary)
{
    CHECK_EQ(auxiliary[0], 16u);
    CHECK_EQ(auxiliary[1], 0u);
    CHECK_EQ(auxiliary[2], 0u);
    CHECK_EQ(auxiliary[3], 0u);
    return auxiliary + 4;
}

long number_of(const char* text)
{
    long value = 0;
    while (*text >= '0' && *text <= '9')
        value = value * 10 + (*text++ - '0');
    return value;
}

// What an interpreter is told about the program: where its header table lies in memory, and so on.
u32* check_full_auxiliary_vector(u32* auxiliary, char** envp)
{
    const u32 types[] = {3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 16, 0};
    u32 value[17] = {};
    for (u32 i = 0; i < sizeof types / sizeof types[0]; i++) {
        CHECK_EQ(auxiliary[2 * i], types[i]);
        value[types[i]] = auxiliary[2 * i + 1];
    }
    CHECK_EQ(value[4], 32u);
    CHECK_EQ(value[5], 2u);
    CHECK_EQ(value[6], 4096u);
    CHECK_EQ(value[8], 0u);
    CHECK_EQ(value[11], u32(getuid()));
    CHECK_EQ(value[12], u32(geteuid()));
    CHECK_EQ(value[13], u32(getgid()));
    CHECK_EQ(value[14], u32(getegid()));
    CHECK_EQ(value[16], 0u);
    CHECK_EQ(value[0], 0u);
    const u32* table = reinterpret_cast<const u32*>(value[3]);
    CHECK_EQ(table[0], 3u); // the interpreter's entry of the table
    CHECK_EQ(table[8], 1u); // then the loadable segment
    CHECK_EQ(long(value[9] - value[3]), number_of(variable(envp, "EXPECT_DELTA")));
    if (*variable(envp, "EXPECT_LOAD"))
        CHECK_EQ(long(value[3]), number_of(variable(envp, "EXPECT_LOAD")));
    return auxiliary + 26;
}

// From the stack pointer up: argc, the argument and environment pointers, the auxiliary vector of a static
// program, a gap, the strings, the path that was run, four spare bytes and the end of user space.
void check_stack(int argc, char** argv, char** envp, bool interpreted)
{
    uintptr_t sp = reinterpret_cast<uintptr_t>(argv) - 4;
    CHECK_EQ(sp % 16, 0u);
    CHECK_EQ(*reinterpret_cast<int*>(sp), argc);
    CHECK(argv[argc] == nullptr);
    CHECK(envp == argv + argc + 1);

    char joined[512] = {};
    for (int i = 0; i < argc; i++) {
        if (i)
            strcat(joined, "|");
        strcat(joined, argv[i]);
    }
    CHECK_EQ(strcmp(joined, variable(envp, "EXPECT_ARGS")), 0);

    char** end = envp;
    while (*end)
        end++;
    u32* auxiliary = reinterpret_cast<u32*>(end + 1);
    u32* after = interpreted ? check_full_auxiliary_vector(auxiliary, envp) : check_static_vector(auxiliary);

    uintptr_t strings = reinterpret_cast<uintptr_t>(argv[0]);
    uintptr_t gap = strings - reinterpret_cast<uintptr_t>(after);
    CHECK_GE(gap, 16u);
    CHECK_LE(gap, 43u);
    const char* next = argv[0];
    for (char** each = argv; *each; each++) {
        CHECK(*each == next);
        next += strlen(next) + 1;
    }
    for (char** each = envp; *each; each++) {
        CHECK(*each == next);
        next += strlen(next) + 1;
    }
    CHECK_EQ(strcmp(next, variable(envp, "EXPECT_PATH")), 0);
    CHECK_EQ(reinterpret_cast<uintptr_t>(next + strlen(next) + 1 + 4), 0x80000000u);
}

long number_after(const char*& text)
{
    long value = 0;
    while (*text >= '0' && *text <= '9')
        value = value * 10 + (*text++ - '0');
    if (*text == ',')
        text++;
    return value;
}

void check_ids(char** envp)
{
    const char* expected = variable(envp, "EXPECT_IDS");
    CHECK_EQ(long(getuid()), number_after(expected));
    CHECK_EQ(long(geteuid()), number_after(expected));
    CHECK_EQ(long(getgid()), number_after(expected));
    CHECK_EQ(long(getegid()), number_after(expected));
    // Made root by the program's owner, it can always become nobody in particular again.
    if (*variable(envp, "GIVE_UP")) {
        CHECK_EQ(setuid(0), 0);
        CHECK_EQ(long(getuid()), 0);
        CHECK_EQ(setgid(7), 0);
        CHECK_EQ(setuid(1000), 0);
        CHECK_EQ(long(getuid()), 1000);
        CHECK_EQ(long(geteuid()), 1000);
        CHECK_EQ(long(getgid()), 7);
        CHECK_NE(setuid(0), 0);
    }
}

} // namespace

volatile unsigned core_marker;

extern "C" [[gnu::noinline]] void crash_point(volatile int* nowhere)
{
    core_marker = 0x5eed1e55;
    *nowhere = 1;
}

int main(int argc, char** argv, char** envp)
{
    const char* mode = variable(envp, "PROBE");
    if (strcmp(mode, "stack") == 0)
        check_stack(argc, argv, envp, false);
    else if (strcmp(mode, "interpreted") == 0)
        check_stack(argc, argv, envp, true);
    else if (strcmp(mode, "ids") == 0)
        check_ids(envp);
    else if (strcmp(mode, "altstack") == 0) {
        // The old program's alternate signal stack is no place for this one's handlers.
        signal_stack old = {};
        CHECK_EQ(sigaltstack(nullptr, &old), 0);
        CHECK_EQ(old.ss_flags, SS_DISABLE);
        CHECK_EQ(old.ss_size, 0u);
    } else if (strcmp(mode, "crash") == 0)
        crash_point(nullptr);
    else
        CHECK(!"unknown probe");
    return 0;
}
