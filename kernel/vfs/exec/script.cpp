// Scripts: a first line "#!interpreter argument" runs the interpreter, with the script's path behind those.
#include <kavro/abi/errno.h>
#include <kavro/core/initcall.h>
#include <kavro/lib/string.h>
#include <kavro/vfs/binprm.h>

namespace {

constexpr const char* blanks = " \t";

// The first line, cut to what the header holds, without the blanks at either end.
char* first_line(binprm& exec)
{
    exec.header[sizeof exec.header - 1] = '\0';
    char* line = after_prefix(exec.header, "#!");
    line += strspn(line, blanks);
    char* end = strchr(line, '\n');
    if (!end)
        end = line + strlen(line);
    while (end > line && strchr(blanks, end[-1]))
        end--;
    *end = '\0';
    return line;
}

// Rewrites the arguments, and makes the interpreter the file to be run.
int hand_to_interpreter(binprm& exec)
{
    char* interpreter = first_line(exec);
    if (*interpreter == '\0')
        return -ENOEXEC;
    char* argument = strpbrk(interpreter, blanks);
    if (argument) {
        *argument++ = '\0';
        argument += strspn(argument, blanks);
    }

    remove_arg_zero(exec);
    const char* const added[] = {exec.filename, argument, interpreter};
    for (const char* text : added) {
        if (int error = text ? prepend_argument(exec, text) : 0)
            return error;
    }

    result<ref<file>> opened = open_exec(interpreter);
    if (opened)
        exec.file = opened.take();
    return opened.error();
}

int script_load_program(binprm& exec, exception_frame& frame)
{
    if (!after_prefix(exec.header, "#!") || exec.script_depth != 0)
        return -ENOEXEC;
    exec.script_depth++;
    exec.file.reset();
    if (int error = hand_to_interpreter(exec))
        return error;
    if (int got = prepare_binprm(exec); got < 0)
        return got;
    return search_binary_handler(exec, frame);
}

constinit binfmt script_binfmt = {.load_program = script_load_program};

BOOT_CODE void binfmt_script_init()
{
    register_binfmt(&script_binfmt);
}
INITCALL(binfmt_script_init);

} // namespace

void binfmt_script_exit()
{
    unregister_binfmt(&script_binfmt);
}
