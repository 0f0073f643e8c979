// Runs programs and scripts in children and judges how they start: their stack, their ids, damaged
// programs that must be refused, and a core dump for the debugger.
#include <kavro/abi/mount.h>
#include <runtime/runtime.h>
#include <support/check.h>

namespace {

constexpr int refused_base = 100; // a child whose exec failed exits with this plus the error number

// The status that the child of `start` ended with.
template <typename Start>
int run_child(Start start)
{
    pid_t child = fork();
    if (child == 0) {
        long error = start();
        _exit(refused_base + int(-error));
    }
    int status = 0;
    CHECK_EQ(waitpid(child, &status, 0), child);
    return status;
}

int exec_status(const char* path, char* const* argv, char* const* envp)
{
    return run_child([&] { return kernel_call(call_number::execve, long(path), long(argv), long(envp)); });
}

// A variable that the scenario wrote into a file.
char* read_expectation(const char* path)
{
    static char texts[4][64];
    static int used;
    char* text = texts[used++ % 4];
    int fd = open(path, O_RDONLY);
    CHECK_GE(fd, 0);
    CHECK_GT(read(fd, text, 63), 0);
    close(fd);
    return text;
}

void check_stacks()
{
    char* argv[] = {(char*)"probe", (char*)"one", (char*)"two words", (char*)"", (char*)"five", nullptr};
    char expect_args[6][64] = {"EXPECT_ARGS=probe", "EXPECT_ARGS=probe|one",
                               "EXPECT_ARGS=probe|one|two words", "EXPECT_ARGS=probe|one|two words|",
                               "EXPECT_ARGS=probe|one|two words||five"};
    char* extra[] = {(char*)"A=1", (char*)"BB=22", (char*)"CCC=333"};
    // Every count of arguments and variables, so that each alignment of the stack occurs.
    for (int args = 1; args <= 5; args++) {
        for (int vars = 0; vars <= 3; vars++) {
            char* saved = argv[args];
            argv[args] = nullptr;
            char* envp[8] = {(char*)"PROBE=stack", expect_args[args - 1], (char*)"EXPECT_PATH=/bin/probe"};
            for (int i = 0; i < vars; i++)
                envp[3 + i] = extra[i];
            CHECK_EQ(exec_status("/bin/probe", argv, envp), 0);
            argv[args] = saved;
        }
    }
    // A script: its interpreter, the rest of the line as one argument, the script, then the arguments.
    char* script_argv[] = {(char*)"script", (char*)"arg", nullptr};
    char* script_envp[] = {(char*)"PROBE=stack", (char*)"EXPECT_ARGS=/bin/probe|-x  y|/bin/script|arg",
                           (char*)"EXPECT_PATH=/bin/script", nullptr};
    CHECK_EQ(exec_status("/bin/script", script_argv, script_envp), 0);
    // Programs that name an interpreter, at a fixed place and wherever they are put: the interpreter
    // starts with the full auxiliary vector.
    char* fixed_envp[] = {(char*)"PROBE=interpreted",          (char*)"EXPECT_ARGS=fixed|arg",
                          (char*)"EXPECT_PATH=/bin/fixed",     read_expectation("/bin/fixed.delta"),
                          read_expectation("/bin/fixed.load"), nullptr};
    char* fixed_argv[] = {(char*)"fixed", (char*)"arg", nullptr};
    CHECK_EQ(exec_status("/bin/fixed", fixed_argv, fixed_envp), 0);
    char* moving_envp[] = {(char*)"PROBE=interpreted", (char*)"EXPECT_ARGS=moving|arg",
                           (char*)"EXPECT_PATH=/bin/moving", read_expectation("/bin/moving.delta"), nullptr};
    char* moving_argv[] = {(char*)"moving", (char*)"arg", nullptr};
    CHECK_EQ(exec_status("/bin/moving", moving_argv, moving_envp), 0);

    int status = run_child([] {
        static char alternate[8192];
        signal_stack stack = {reinterpret_cast<uintptr_t>(alternate), sizeof alternate, 0};
        CHECK_EQ(sigaltstack(&stack, nullptr), 0);
        char* argv[] = {(char*)"probe", nullptr};
        char* envp[] = {(char*)"PROBE=altstack", nullptr};
        return kernel_call(call_number::execve, long("/bin/probe"), long(argv), long(envp));
    });
    CHECK_EQ(status, 0);

    char* nested_envp[] = {(char*)"PROBE=stack", nullptr};
    CHECK_EQ(exec_status("/bin/nested", script_argv, nested_envp), (refused_base + ENOEXEC) << 8);
}

// Each line of the list: a path, then the error its exec must give, or 0 for a SIGSEGV after the point
// of no return.
void check_damaged_programs()
{
    static char list[4096];
    int fd = open("/bad/list", O_RDONLY);
    CHECK_GE(fd, 0);
    CHECK_GT(read(fd, list, sizeof list - 1), 0);
    close(fd);
    char* argv[] = {(char*)"bad", nullptr};
    char* envp[] = {(char*)"PROBE=stack", nullptr};
    system_info before, after;
    for (int round = 0; round < 4; round++) {
        if (round == 1)
            CHECK_EQ(sysinfo(&before), 0);
        for (char* line = list; *line;) {
            char* end = strchr(line, '\n');
            *end = '\0';
            char* space = strchr(line, ' ');
            *space = '\0';
            int expected = 0;
            for (const char* digit = space + 1; *digit; digit++)
                expected = expected * 10 + (*digit - '0');
            int status = exec_status(line, argv, envp);
            if (expected)
                CHECK_EQ(status, (refused_base + expected) << 8) || (NOTE(line), false);
            else
                CHECK_EQ(status & 0x7f, SIGSEGV) || (NOTE(line), false);
            *space = ' ';
            *end = '\n';
            line = end + 1;
        }
    }
    CHECK_EQ(sysinfo(&after), 0);
    // Failed execs keep nothing: three more rounds cost no memory.
    CHECK_GE(after.freeram + 8 * 4096, before.freeram);
}

struct identity_case {
    const char* path;
    const char* expect;
    bool give_up;
    int refused; // the error of the exec, if it must fail
};

// Options that end with the memory they lie in are still one terminated string to the file system.
void check_mount_options()
{
    constexpr char options[] = {'e', 'r', 'r', 'o', 'r', 's', '=', 'c', 'o', 'n', 't', 'i', 'n', 'u', 'e'};
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(reinterpret_cast<long>(page) != -1);
    char* tail = static_cast<char*>(page) + 4096 - sizeof options;
    memcpy(tail, options, sizeof options);
    CHECK_EQ(mount("/dev/hda", "/mnt", "ext2", MS_MGC_VAL, tail), 0);
    CHECK_EQ(umount("/mnt"), 0);
    munmap(page, 4096);

    // The stack's area runs on to the end of user space.
    char on_stack[] = "errors=continue";
    CHECK_EQ(mount("/dev/hda", "/mnt", "ext2", MS_MGC_VAL, on_stack), 0);
    CHECK_EQ(umount("/mnt"), 0);
}

void check_set_id_programs()
{
    CHECK_EQ(mount("/dev/hda", "/mnt", "ext2", MS_MGC_VAL | MS_NOSUID, nullptr), 0);
    const identity_case cases[] = {
        {"/bin/suid", "EXPECT_IDS=1000,0,100,100", false, 0},
        {"/bin/suid", "EXPECT_IDS=1000,0,100,100", true, 0},
        {"/bin/sgid", "EXPECT_IDS=1000,1000,100,50", false, 0},
        {"/bin/sgid_mandatory", "EXPECT_IDS=1000,1000,100,100", false, 0},
        {"/bin/probe", "EXPECT_IDS=1000,1000,100,100", false, 0},
        {"/mnt/suid", "", false, EPERM},
        {"/bin/unreadable", "", false, EACCES},
    };
    for (const identity_case& each : cases) {
        int status = run_child([&] {
            CHECK_EQ(setgid(100), 0);
            CHECK_EQ(setuid(1000), 0);
            char* argv[] = {(char*)"ids", nullptr};
            char* envp[] = {(char*)"PROBE=ids", (char*)each.expect,
                            (char*)(each.give_up ? "GIVE_UP=1" : "X=1"), nullptr};
            return kernel_call(call_number::execve, long(each.path), long(argv), long(envp));
        });
        CHECK_EQ(status, each.refused ? (refused_base + each.refused) << 8 : 0) || (NOTE(each.path), false);
    }
    // A process that shares its descriptors with another cannot take on another's rights.
    pid_t child = clone(CLONE_FILES | SIGCHLD, nullptr);
    if (child == 0) {
        if (setgid(100) != 0 || setuid(1000) != 0)
            _exit(1);
        char* argv[] = {(char*)"ids", nullptr};
        char* envp[] = {(char*)"PROBE=ids", nullptr};
        _exit(refused_base -
              int(kernel_call(call_number::execve, long("/bin/suid"), long(argv), long(envp))));
    }
    int status = 0;
    CHECK_EQ(waitpid(child, &status, 0), child);
    CHECK_EQ(status, (refused_base + EPERM) << 8);
    CHECK_EQ(umount("/mnt"), 0);
}

int crash_in(const char* directory)
{
    return run_child([&] {
        rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &unlimited);
        chdir(directory);
        char* argv[] = {(char*)"probe", nullptr};
        char* envp[] = {(char*)"PROBE=crash", nullptr};
        return kernel_call(call_number::execve, long("/bin/probe"), long(argv), long(envp));
    });
}

void dump_core()
{
    // A "core" with a second name is left alone, and not even emptied.
    CHECK_EQ(mkdir("/linked", 0755), 0);
    int fd = open("/precious", O_CREAT | O_WRONLY, 0644);
    CHECK_EQ(write(fd, "keep me", 7), 7);
    close(fd);
    CHECK_EQ(link("/precious", "/linked/core"), 0);
    CHECK_EQ(crash_in("/linked") & 0xff, SIGSEGV);
    char text[16] = {};
    fd = open("/precious", O_RDONLY);
    CHECK_EQ(read(fd, text, sizeof text), 7);
    CHECK_EQ(strcmp(text, "keep me"), 0);
    close(fd);

    int status = crash_in("/");
    CHECK_EQ(status & 0x7f, SIGSEGV);
    CHECK_EQ(status & 0x80, 0x80);
    sync();
}

// The second volume becomes the root; the first moves below it, and whoever stood at the old root
// stands at the new one.
void check_pivot_root()
{
    CHECK_EQ(mount("/dev/hda", "/mnt", "ext2", MS_MGC_VAL, nullptr), 0);
    long pivot = long(call_number::pivot_root);
    CHECK_EQ(kernel_call(call_number(pivot), long("/mnt"), long("/bin")), -EBUSY);
    CHECK_EQ(kernel_call(call_number(pivot), long("/bin"), long("/mnt/old")), -EBUSY);
    CHECK_EQ(kernel_call(call_number(pivot), long("/mnt/suid"), long("/mnt/old")), -ENOTDIR);
    CHECK_EQ(kernel_call(call_number(pivot), long("/mnt"), long("/mnt/old")), 0);
    int fd = open("/old/bad/list", O_RDONLY);
    CHECK_GE(fd, 0);
    close(fd);
    fd = open("/suid", O_RDONLY);
    CHECK_GE(fd, 0);
    close(fd);
    char place[64] = {};
    CHECK_GT(getcwd(place, sizeof place), 0);
    CHECK_EQ(strcmp(place, "/"), 0);
}

} // namespace

int main(int, char**, char**)
{
    check_stacks();
    check_damaged_programs();
    check_mount_options();
    check_set_id_programs();
    dump_core();
    check_pivot_root();
    checks_done();
    for (;;)
        pause();
}
