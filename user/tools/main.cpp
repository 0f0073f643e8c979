// Chooses the tool by the name that the program was started with, or by its first argument.
#include "tools.h"
#include <runtime/runtime.h>

namespace {

// Joins each tool's name to its entry point and usage text, so that one program can serve under
// many names. main looks up the name it was started with, then its first argument, and passes what
// the tool returns to finish_output. Tools come back here through usage_error when their arguments
// do not fit, so the name in such a call must be spelled as in the table for its usage text to be
// found.
constexpr tool tools[] = {
    {"ls", ls_main, "ls [-la] [path...]"},
    {"cat", cat_main, "cat [file...]"},
    {"echo", echo_main, "echo [-n] [word...]"},
    {"cp", cp_main, "cp from... to"},
    {"mv", mv_main, "mv from... to"},
    {"rm", rm_main, "rm [-rf] path..."},
    {"mkdir", mkdir_main, "mkdir [-p] directory..."},
    {"ln", ln_main, "ln [-s] target name"},
    {"chmod", chmod_main, "chmod octal-mode path..."},
    {"ps", ps_main, "ps"},
    {"kill", kill_main, "kill [-SIGNAL] pid..."},
    {"mount", mount_main, "mount [-t type] [-o ro|rw|remount] device directory"},
    {"umount", umount_main, "umount directory"},
    {"df", df_main, "df"},
    {"dmesg", dmesg_main, "dmesg [-c]"},
    {"date", date_main, "date [-s 'YYYY-MM-DD HH:MM:SS' | -s @seconds]"},
    {"sleep", sleep_main, "sleep seconds"},
    {"sync", sync_main, "sync"},
    {"poweroff", poweroff_main, "poweroff [-f]"},
    {"reboot", reboot_main, "reboot [-f]"},
    {"true", true_main, "true"},
    {"false", false_main, "false"},
};

const tool* find_tool(const char* path)
{
    const char* name = base_name(path);
    for (const tool& each : tools) {
        if (!strcmp(each.name, name))
            return &each;
    }
    return nullptr;
}

} // namespace

int usage_error(const char* name)
{
    const tool* found = find_tool(name);
    eprintf("usage: %s\n", found ? found->usage : name);
    return 2;
}

int main(int argc, char** argv, char**)
{
    if (const tool* found = find_tool(argv[0]))
        return finish_output(found->name, found->run(argc, argv));
    // `tools ls -l` ends here: the tool gets argc 2 and an argv that begins at "ls", the same
    // layout as when it is started under its own name.
    if (argc > 1) {
        if (const tool* found = find_tool(argv[1]))
            return finish_output(found->name, found->run(argc - 1, argv + 1));
    }
    eprintf("tools: no tool of that name; there are:");
    for (const tool& each : tools)
        eprintf(" %s", each.name);
    eprintf("\n");
    return 2;
}
