// The shell: runs command lines typed on a terminal, read from a script or given with -c.
//
// A line holds pipelines joined by ; & && and ||, each a chain of commands joined by |, with < > >> and >&
// for redirection, each with the number of the descriptor before it if not the usual one, applied from left
// to right. On a terminal every pipeline is a job in a process group of its own: ^C and ^Z reach only the
// job in the foreground, and fg, bg and jobs move jobs between the foreground and the background.
#include "lexer.h"
#include "variables.h"
#include <kavro/abi/termios.h>
#include <runtime/runtime.h>

namespace {

// The last slot goes to the `end` token, which leaves 255 for words and operators.
constexpr int max_tokens = 256;
constexpr int max_commands = 16;
constexpr int max_arguments = 64;
constexpr int max_redirections = 16; // of one command
constexpr int max_jobs = 16;
constexpr size_t line_size = 4096;
constexpr size_t job_text_size = 64;

// One of < > >> and >&: `fd` opened on `path`, or else made a copy of `target`.
struct redirection {
    int fd;
    unsigned flags;
    const char* path; // null for >&
    int target;
};

// Its pointers, in `argv` and in the redirections' paths, borrow the text of the tokens, so a
// command is good only until run_line frees those.
struct command {
    char* argv[max_arguments + 1];
    int argc = 0;
    redirection redirections[max_redirections];
    int redirection_count = 0;
};

struct pipeline {
    command commands[max_commands];
    int count = 0;
    bool background = false;
    token_kind then = token_kind::sequence; // what joins it to the next one
    // Filled in by describe and copied into the job, for its reports.
    char text[job_text_size] = {};
};

// new_job claims a slot, run_pipeline adds the members, and note_status records what wait4 tells
// of them. A freed slot keeps its old contents, so `number` has to be checked before the rest is
// believed.
struct job {
    int number = 0; // 0: the slot is free
    pid_t group = 0;
    pid_t last = 0; // the last member, whose status is the job's
    // An ended member's entry turns into -1, while a stopped one keeps its pid; job_ended relies
    // on the difference.
    pid_t members[max_commands] = {};
    int count = 0;
    int running = 0; // members neither ended nor stopped
    bool stopped = false;
    int status = 0; // of the last member
    int raw = 0;    // its status as wait4 gave it, which tells an exit from a signal
    char text[job_text_size] = {};
};

// A job in the background that ended and was reported, kept so that `wait` can still give its status.
struct ended_job {
    pid_t last = 0;
    int status = 0;
};

// Settled once in main. It switches on process groups, the handing over of the terminal and the
// reports on jobs.
bool interactive;
pid_t shell_group;
int last_status;
job jobs[max_jobs];
ended_job ended_jobs[max_jobs];
// The oldest record is overwritten once all sixteen slots have been used.
int next_ended_job;

void give_terminal_to(pid_t group)
{
    if (interactive)
        ioctl(0, TIOCSPGRP, reinterpret_cast<long>(&group));
}

// The shell ignores these signals, and each child of an interactive shell sets them back to the
// default, because an ignored signal stays ignored through fork and execve.
void set_job_signals(uintptr_t action)
{
    constexpr int job_control_signals[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};
    for (int number : job_control_signals)
        signal(number, action);
}

// Jobs

job* new_job(const pipeline& line)
{
    // The new number is one above the highest in use, whatever slot is free: with jobs 1 and 3 it
    // is 4.
    int number = 1;
    for (const job& each : jobs) {
        if (each.number >= number)
            number = each.number + 1;
    }
    for (job& each : jobs) {
        if (each.number == 0) {
            each = {};
            each.number = number;
            strlcpy(each.text, line.text, sizeof each.text);
            return &each;
        }
    }
    return nullptr;
}

job* job_of_member(pid_t pid)
{
    for (job& each : jobs) {
        // A free slot may still hold old pids, which the system can give out again, so its members
        // are not looked at.
        for (int i = 0; each.number && i < each.count; i++) {
            if (each.members[i] == pid)
                return &each;
        }
    }
    return nullptr;
}

// Every status that wait4 returns passes through here, whichever job the caller was waiting for.
// Without job control a wait for one job may collect a member of another.
void note_status(pid_t pid, int raw)
{
    job* owner = job_of_member(pid);
    if (!owner)
        return;
    if (WIFSTOPPED(raw)) {
        owner->stopped = true;
        owner->running--;
    } else {
        owner->running--;
        // Only the last command's ending gives the job its status, so `false | true` counts as 0.
        // This must come before the loop below, which replaces the pid by -1.
        if (pid == owner->members[owner->count - 1]) {
            owner->status = command_status(raw);
            owner->raw = raw;
        }
        for (int i = 0; i < owner->count; i++) {
            if (owner->members[i] == pid)
                owner->members[i] = -1;
        }
    }
}

bool job_ended(const job& each)
{
    for (int i = 0; i < each.count; i++) {
        if (each.members[i] > 0)
            return false;
    }
    return true;
}

// Waits until the job has ended or stopped; returns its status.
int wait_for(job& each)
{
    // Ends when each member has ended or stopped. A job whose members were all collected earlier
    // skips the loop and gives the status already noted.
    while (each.running > 0) {
        // Without job control the members share the shell's group, and any child may end first.
        int raw;
        pid_t pid = wait4(interactive ? -each.group : -1, &raw, WUNTRACED, nullptr);
        if (pid < 0) {
            // A signal to the shell only cuts the wait short; any other failure means there is
            // nothing left to wait for.
            if (errno == EINTR)
                continue;
            break;
        }
        note_status(pid, raw);
    }
    int status = each.status;
    // A stopped job with a member left keeps its slot, so that fg and bg can find it again.
    // Otherwise the slot is freed here, but `each` stays readable until new_job takes it.
    if (each.stopped && !job_ended(each)) {
        eprintf("\n[%d]+ Stopped\t%s\n", each.number, each.text);
        status = status_signalled + SIGTSTP;
    } else {
        each.number = 0;
    }
    return status;
}

int run_in_foreground(job& each, bool resume)
{
    // The job gets the terminal before SIGCONT wakes it; woken first, it could read while still in
    // the background and be stopped again by SIGTTIN.
    give_terminal_to(each.group);
    if (resume) {
        each.stopped = false;
        // Counted afresh because each stop had lowered it: three members of which one has ended
        // give 2.
        each.running = 0;
        for (int i = 0; i < each.count; i++)
            each.running += each.members[i] > 0;
        kill(-each.group, SIGCONT);
    }
    int status = wait_for(each);
    // Taken back whether the job ended or stopped, since the shell reads its next line from there.
    give_terminal_to(shell_group);
    return status;
}

// How a job ended, as its report says it: Done, Exit and the status, or the signal that ended it.
void describe_ending(const job& each, char* text, size_t size)
{
    struct signal_word {
        int number;
        const char* word;
    };
    static constexpr signal_word words[] = {
        {SIGHUP, "Hangup"},       {SIGINT, "Interrupt"},   {SIGQUIT, "Quit"},
        {SIGABRT, "Aborted"},     {SIGKILL, "Killed"},     {SIGSEGV, "Segmentation fault"},
        {SIGPIPE, "Broken pipe"}, {SIGTERM, "Terminated"},
    };
    // The raw status is needed here: a command that exits with the number used for a signal would
    // look the same in `status`.
    if (WIFSIGNALED(each.raw)) {
        int number = WTERMSIG(each.raw);
        for (const signal_word& known : words) {
            if (known.number == number) {
                strlcpy(text, known.word, size);
                return;
            }
        }
        snprintf(text, size, "Signal %d", number);
    } else if (each.status != 0) {
        snprintf(text, size, "Exit %d", each.status);
    } else {
        strlcpy(text, "Done", size);
    }
}

void report_finished_jobs()
{
    for (;;) {
        int raw;
        // WNOHANG collects what has already changed without waiting for more; 0 means that
        // children are left but have nothing to tell.
        pid_t pid = wait4(-1, &raw, WNOHANG | WUNTRACED, nullptr);
        if (pid <= 0)
            break;
        note_status(pid, raw);
    }
    for (job& each : jobs) {
        if (each.number && job_ended(each)) {
            if (interactive) {
                char ending[job_text_size];
                describe_ending(each, ending, sizeof ending);
                eprintf("[%d]  %s\t%s\n", each.number, ending, each.text);
            }
            // Freeing the slot loses the job's status, so the last pid and the status are saved
            // first for a later `wait`.
            ended_jobs[next_ended_job] = {each.last, each.status};
            next_ended_job = (next_ended_job + 1) % max_jobs;
            each.number = 0;
        }
    }
}

job* find_job(int argc, char** argv)
{
    job* found = nullptr;
    long wanted = 0;
    if (argc > 1) {
        // Both `%2` and `2` name job 2, as the comparison adds 1 to skip the %.
        if (!parse_number(argv[1] + (argv[1][0] == '%'), wanted) || wanted <= 0) {
            eprintf("%s: no such job\n", argv[0]);
            return nullptr;
        }
    }
    for (job& each : jobs) {
        // Without an argument `wanted` stays 0 and the job with the highest number wins, which is
        // the newest one.
        if (each.number && (wanted ? each.number == wanted : !found || each.number > found->number))
            found = &each;
    }
    if (!found)
        eprintf("%s: no such job\n", argv[0]);
    return found;
}

// Running commands

// The program for a command name: itself when it has a slash, else the first match along PATH.
bool find_program(const char* name, char* path, size_t size)
{
    if (strchr(name, '/')) {
        strlcpy(path, name, size);
        return true;
    }
    const char* search = get_variable("PATH");
    if (!search)
        search = "/bin:/sbin";
    // Each turn takes one directory up to the colon: for ls, "/bin:/sbin" tries /bin/ls, then
    // /sbin/ls. The first that may be executed is left in `path`.
    while (*search) {
        size_t length = strcspn(search, ":");
        snprintf(path, size, "%.*s/%s", static_cast<int>(length), search, name);
        if (access(path, X_OK) == 0)
            return true;
        search += length + (search[length] == ':');
    }
    return false;
}

int open_onto(const char* path, unsigned flags, int fd)
{
    int opened = open(path, flags, 0666);
    if (opened < 0) {
        eprintf("sh: %s: %s\n", path, strerror(errno));
        return -1;
    }
    // If `fd` was closed, open may return that very number; closing it then would undo the
    // redirection.
    if (opened != fd) {
        dup2(opened, fd);
        close(opened);
    }
    return 0;
}

int redirect(const command& what)
{
    // The order counts: `>f 2>&1` sends both 1 and 2 to f, while `2>&1 >f` leaves 2 on what 1 was
    // before.
    for (int i = 0; i < what.redirection_count; i++) {
        const redirection& each = what.redirections[i];
        if (each.path) {
            if (open_onto(each.path, each.flags, each.fd) < 0)
                return -1;
        } else if (each.target != each.fd && dup2(each.target, each.fd) < 0) {
            eprintf("sh: %d: %s\n", each.target, strerror(errno));
            return -1;
        }
    }
    return 0;
}

// A command of redirections alone makes its files, a bare > emptying one, and leaves the shell's own
// descriptors as they were.
int redirect_alone(const command& what)
{
    for (int i = 0; i < what.redirection_count; i++) {
        const redirection& each = what.redirections[i];
        if (each.path) {
            int opened = open(each.path, each.flags, 0666);
            if (opened < 0) {
                eprintf("sh: %s: %s\n", each.path, strerror(errno));
                return 1;
            }
            // Opening has already created or emptied the file, which is all such a command does.
            close(opened);
        } else if (fcntl(each.target, F_GETFD) < 0) {
            eprintf("sh: %d: %s\n", each.target, strerror(errno));
            return 1;
        }
    }
    return 0;
}

int run_builtin(command& what, bool& handled);

// Runs in a forked child and never returns. It leaves through _exit, which skips the functions the
// shell registered with atexit.
[[noreturn]] void run_command(command& what)
{
    // Comes after run_pipeline has put the pipe ends on 0 and 1, so `a 2>&1 | b` sends a's errors
    // into the pipe too, and a file named here takes the place of the pipe.
    if (redirect(what) < 0)
        _exit(1);
    bool handled;
    int status = run_builtin(what, handled);
    if (handled)
        _exit(status);
    char path[256];
    if (!find_program(what.argv[0], path, sizeof path)) {
        eprintf("sh: %s: command not found\n", what.argv[0]);
        _exit(status_not_found);
    }
    execve(path, what.argv, environment());
    int error = errno;
    // A file that may be executed but that the kernel cannot load is taken for a shell script and
    // given to /bin/sh.
    if (error == ENOEXEC) {
        char shell[] = "/bin/sh";
        char* words[max_arguments + 2] = {shell, path};
        // Running to argc inclusive copies the closing null as well. With 64 words it lands in
        // words[65], the last of the 66 entries.
        for (int i = 1; i <= what.argc; i++)
            words[i + 1] = what.argv[i];
        execve(shell, words, environment());
    }
    eprintf("sh: %s: %s\n", what.argv[0], strerror(error));
    _exit(error == ENOENT ? status_not_found : status_not_executable);
}

int run_pipeline(pipeline& line)
{
    // A lone builtin has to run in the shell's own process, or cd and set would change only a
    // child. With redirections it goes to a child after all, because redirect replaces the
    // descriptors of the process it runs in.
    if (line.count == 1 && !line.background && line.commands[0].argc > 0) {
        command& only = line.commands[0];
        if (only.argc && only.redirection_count == 0) {
            bool handled;
            int status = run_builtin(only, handled);
            if (handled)
                return status;
        }
    }
    job* started = new_job(line);
    if (!started) {
        eprintf("sh: too many jobs\n");
        return 1;
    }
    // The read end of the pipe from the command before, or -1 for the first command.
    int input = -1;
    for (int i = 0; i < line.count; i++) {
        int ends[2] = {-1, -1};
        if (i + 1 < line.count && pipe(ends) < 0) {
            eprintf("sh: pipe: %s\n", strerror(errno));
            break;
        }
        pid_t child = fork();
        if (child == 0) {
            if (interactive) {
                // Parent and child both set the group, since either may run first; the child must
                // be in it before it takes the terminal, and the parent before it forks the next
                // member. The first child's pid names the group.
                setpgid(0, started->group ? started->group : getpid());
                if (!line.background)
                    give_terminal_to(started->group ? started->group : getpid());
                // Follows the handover: a process in a background group that changes the
                // terminal's group gets SIGTTOU, which must still be ignored at that point.
                set_job_signals(SIG_DFL);
            }
            if (input >= 0) {
                dup2(input, 0);
                close(input);
            } else if (line.background && !interactive) {
                // Keeps a background job of a script from eating the input that the shell shares
                // with it. Only the first command needs this, as the others read from a pipe.
                open_onto("/dev/null", O_RDONLY, 0);
            }
            if (ends[1] >= 0) {
                dup2(ends[1], 1);
                // Both originals have to go: a reader sees the end of its input only when no
                // process holds a write end any more.
                close(ends[1]);
                close(ends[0]);
            }
            run_command(line.commands[i]);
        }
        if (child < 0) {
            eprintf("sh: fork: %s\n", strerror(errno));
            // The last command has no pipe, so its ends are still -1.
            if (ends[0] >= 0)
                close(ends[0]), close(ends[1]);
            break;
        }
        if (!started->group)
            started->group = child;
        if (interactive)
            setpgid(child, started->group);
        started->members[started->count++] = child;
        started->last = child;
        started->running++;
        // The child has its own copies. A write end left open in the shell would keep the next
        // command waiting for input for ever.
        if (input >= 0)
            close(input);
        input = ends[0];
        if (ends[1] >= 0)
            close(ends[1]);
    }
    if (input >= 0)
        close(input);
    // If pipe or fork failed halfway, the commands already started still make up the job; if none
    // was, the slot is given back.
    if (started->count == 0) {
        started->number = 0;
        return 1;
    }
    if (line.background) {
        if (interactive)
            eprintf("[%d] %d\n", started->number, started->group);
        char number[int_text_size];
        // $! is the pid of the last command, which is what `wait` matches against a job's `last`.
        snprintf(number, sizeof number, "%d", started->members[started->count - 1]);
        set_variable("!", number);
        return 0;
    }
    return interactive ? run_in_foreground(*started, false) : wait_for(*started);
}

// Parsing

// What each redirection token opens, and on which descriptor unless a number before it says; >& opens
// nothing and copies a descriptor.
struct redirection_form {
    token_kind kind;
    int fd;
    unsigned flags;
};

constexpr unsigned writing = O_WRONLY | O_CREAT | O_TRUNC, appending = O_WRONLY | O_CREAT | O_APPEND;
constexpr redirection_form redirection_forms[] = {
    {token_kind::input, 0, O_RDONLY},
    {token_kind::output, 1, writing},
    {token_kind::append, 1, appending},
    {token_kind::duplicate, 1, 0},
};

// The redirection of a token, still without its file name; false when the token is none.
bool redirection_of(const token& here, redirection& made)
{
    for (const redirection_form& form : redirection_forms) {
        if (form.kind == here.kind) {
            // A number before the operator wins over the usual descriptor: `2>>log` gives fd 2
            // with the flags for appending. The path stays null until the caller fills it in.
            made = {here.fd >= 0 ? here.fd : form.fd, form.flags, nullptr, here.target};
            return true;
        }
    }
    return false;
}

// Reads one pipeline from the tokens at `at`; returns false after a syntax error.
bool parse_pipeline(token* tokens, int& at, pipeline& line)
{
    line = {};
    command* current_command = &line.commands[line.count++];
    for (;; at++) {
        token& here = tokens[at];
        switch (here.kind) {
        case token_kind::word:
            // The array has one entry more than this limit, for the null that execve needs after
            // the last word.
            if (current_command->argc == max_arguments) {
                eprintf("sh: too many arguments\n");
                return false;
            }
            current_command->argv[current_command->argc++] = here.text;
            current_command->argv[current_command->argc] = nullptr;
            // Goes on with the for loop, whose at++ steps over the token.
            continue;
        case token_kind::pipe:
            if (current_command->argc == 0 || line.count == max_commands) {
                eprintf("sh: syntax error near '|'\n");
                return false;
            }
            current_command = &line.commands[line.count++];
            continue;
        default:
            break;
        }
        redirection made;
        if (redirection_of(here, made)) {
            if (current_command->redirection_count == max_redirections) {
                eprintf("sh: too many redirections\n");
                return false;
            }
            if (here.kind != token_kind::duplicate) {
                // There is always a token after a redirection, because split_line closes the array
                // with an `end` token.
                token& target = tokens[at + 1];
                if (target.kind != token_kind::word) {
                    eprintf("sh: syntax error: a redirection needs a file name\n");
                    return false;
                }
                made.path = target.text;
                // Steps over the file name, and the loop then over the operator's place: with < at
                // 3 and its name at 4, parsing goes on at 5.
                at++;
            }
            current_command->redirections[current_command->redirection_count++] = made;
            continue;
        }
        // The end of the pipeline.
        if (current_command->argc == 0 && (line.count > 1 || here.kind != token_kind::end)) {
            // A pipe with nothing after it is an error, as is a joining operator with no command
            // before it; a lone ; is let through.
            if (line.count > 1 || here.kind != token_kind::sequence) {
                eprintf("sh: syntax error: a command is missing\n");
                return false;
            }
        }
        line.background = here.kind == token_kind::background;
        line.then = here.kind;
        if (here.kind != token_kind::end)
            at++;
        return true;
    }
}

void describe(pipeline& line)
{
    size_t used = 0;
    // snprintf returns the length it would have needed, so `used` can pass the size of the text.
    // Each step tests it first, or the room left would wrap to a huge number.
    for (int i = 0; i < line.count && used < sizeof line.text; i++) {
        for (int j = 0; j < line.commands[i].argc && used < sizeof line.text; j++)
            used += snprintf(line.text + used, sizeof line.text - used, "%s%s", used ? " " : "",
                             line.commands[i].argv[j]);
        if (i + 1 < line.count && used < sizeof line.text)
            used += snprintf(line.text + used, sizeof line.text - used, " |");
    }
}

// Leading NAME=value words of a command without a program set variables of the shell.
bool only_assignments(const command& what)
{
    for (int i = 0; i < what.argc; i++) {
        const char* equals = strchr(what.argv[i], '=');
        // A word that starts with = has no name, so it is taken for a command.
        if (!equals || equals == what.argv[i])
            return false;
    }
    return what.argc > 0;
}

// Each pipeline is split and expanded only when its turn comes, so that $? is that of the one before.
void run_line(const char* text)
{
    // These are shared by all calls, so run_line must not be entered again while it is at work.
    static token tokens[max_tokens];
    static char segment[line_size];
    static pipeline line;
    bool skip = false;
    for (const char* rest = text; *rest;) {
        token_kind then;
        const char* next;
        size_t length = first_pipeline(rest, then, next);
        memcpy(segment, rest, length);
        segment[length] = 0;
        rest = next;

        bool empty = strspn(segment, " \t") == length;
        // `;` may follow nothing, but the other joining operators need a command before them.
        if (empty && then != token_kind::sequence) {
            eprintf("sh: syntax error: a command is missing\n");
            last_status = 2;
            return;
        }
        if (!skip && !empty) {
            const char* error = nullptr;
            int count = split_line(segment, tokens, max_tokens, get_variable, last_status, error);
            if (count < 0) {
                eprintf("sh: %s\n", error);
                last_status = 2;
                return;
            }
            int at = 0;
            bool parsed = parse_pipeline(tokens, at, line);
            if (!parsed) {
                last_status = 2;
            } else if (line.count == 1 && line.commands[0].argc == 0 &&
                       line.commands[0].redirection_count > 0) {
                last_status = redirect_alone(line.commands[0]);
            } else if (line.commands[0].argc > 0) {
                // The operator was cut off with the rest of the line, so the parser saw only
                // `end`; whether to run in the background is known from first_pipeline alone.
                line.background = then == token_kind::background;
                if (line.count == 1 && only_assignments(line.commands[0])) {
                    for (int i = 0; i < line.commands[0].argc; i++)
                        assign(line.commands[0].argv[i]);
                    last_status = 0;
                } else {
                    // Must come before run_pipeline, where new_job copies the text.
                    describe(line);
                    last_status = run_pipeline(line);
                }
            }
            // Only now, because the commands' arguments and file names point into the tokens.
            free_tokens(tokens, count);
            if (!parsed)
                return;
        }
        // A skipped pipeline leaves the status alone, so the chain is judged by the last one that
        // ran. In `false && a || b`, the 1 from false skips a, and the same 1 then lets b run.
        skip = (then == token_kind::and_then && last_status != 0) ||
               (then == token_kind::or_else && last_status == 0);
    }
}

// Builtins

void show_help()
{
    puts("The shell runs commands, one a line:\n"
         "  cmd arg ...          run a program from /bin or /sbin\n"
         "  a | b                a's output is b's input\n"
         "  < file  > file  >> file  2> file  2>&1  >&2   redirection\n"
         "  cmd &                run in the background\n"
         "  a ; b   a && b   a || b                  one after the other, if a worked, if it failed\n"
         "  'text'  \"text $VAR\"  \\c                 quoting\n"
         "  NAME=value  $NAME  $?                    variables, and the last status\n"
         "  ^C stops the command in the foreground, ^Z suspends it\n"
         "Built in: cd, pwd, exit, export, unset, set, jobs, fg, bg, wait, help.\n"
         "Tools: ls cat echo cp mv rm mkdir ln chmod ps kill mount umount df dmesg date sleep sync\n"
         "       poweroff reboot true false");
}

int change_directory(int argc, char** argv)
{
    const char* target = argc > 1 ? argv[1] : get_variable("HOME");
    if (!target)
        target = "/";
    if (chdir(target) < 0) {
        eprintf("cd: %s: %s\n", target, strerror(errno));
        return 1;
    }
    char where[256];
    // PWD is set from what the system reports, not from the argument, which may be relative.
    if (getcwd(where, sizeof where) >= 0)
        set_variable("PWD", where);
    return 0;
}

// NAME=value and NAME words of export and set; export also marks each name for the environment.
int set_names(const char* builtin, int argc, char** argv, bool exporting)
{
    int status = 0;
    for (int i = 1; i < argc; i++) {
        size_t length = strcspn(argv[i], "=");
        if (!is_valid_name(argv[i], length)) {
            eprintf("%s: %s: not a valid name\n", builtin, argv[i]);
            status = 1;
            // A bad name does not stop the others from being set; it only makes the result 1.
            continue;
        }
        // A word that assign turns down gets an empty value only when it has none yet, so a value
        // already set is kept.
        if (!assign(argv[i]) && !get_variable(argv[i]))
            set_variable(argv[i], "");
        if (exporting)
            export_variable(argv[i]);
    }
    return status;
}

int exit_shell(int argc, char** argv)
{
    // Without an argument the shell ends with the status of the last command. A wrong argument
    // only returns 2, and the shell goes on.
    long status = last_status;
    if (argc > 2 || (argc == 2 && (!parse_number(argv[1], status) || status < 0 || status > 255))) {
        eprintf("usage: exit [status from 0 to 255]\n");
        return 2;
    }
    exit(static_cast<int>(status));
}

// The status of the job that the process or job (%N) belongs to, once it has ended; 127 for none.
int wait_for_one(const char* text)
{
    long wanted;
    bool by_number = text[0] == '%';
    if (!parse_number(text + by_number, wanted) || wanted <= 0) {
        eprintf("wait: %s: not a process or job number\n", text);
        return 2;
    }
    for (job& each : jobs) {
        if (!each.number)
            continue;
        // `last` is compared on its own because the member's entry is -1 once it has ended, and
        // its status may still be wanted.
        bool chosen = by_number ? each.number == wanted : each.last == wanted;
        for (int i = 0; !by_number && i < each.count; i++)
            chosen |= each.members[i] == wanted;
        if (chosen)
            return wait_for(each);
    }
    for (ended_job& each : ended_jobs) {
        if (!by_number && each.last == wanted) {
            // The record is used up, so a second wait for the same pid no longer finds it here.
            each.last = 0;
            return each.status;
        }
    }
    eprintf("wait: %s: no such child of this shell\n", text);
    return status_not_found;
}

int wait_builtin(int argc, char** argv)
{
    if (argc == 1) {
        for (job& each : jobs) {
            // A stopped job is passed over, as it may never end without being continued.
            if (each.number && !each.stopped)
                wait_for(each);
        }
        return 0;
    }
    int status = 0;
    for (int i = 1; i < argc; i++)
        status = wait_for_one(argv[i]);
    return status;
}

int run_shell_builtin(command& what, bool& handled)
{
    // Assumed from the start and taken back at the end, so that each builtin can simply return its
    // status.
    handled = true;
    int argc = what.argc;
    char** argv = what.argv;
    const char* name = argv[0];
    if (!strcmp(name, "cd"))
        return change_directory(argc, argv);
    if (!strcmp(name, "pwd")) {
        char where[256];
        if (getcwd(where, sizeof where) < 0) {
            eprintf("pwd: %s\n", strerror(errno));
            return 1;
        }
        puts(where);
        return 0;
    }
    if (!strcmp(name, "exit"))
        return exit_shell(argc, argv);
    if (!strcmp(name, "export") || !strcmp(name, "set")) {
        // Tells export from set, the only two names that get here.
        bool exporting = name[0] == 'e';
        if (argc == 1)
            print_variables(exporting);
        return set_names(name, argc, argv, exporting);
    }
    if (!strcmp(name, "unset")) {
        for (int i = 1; i < argc; i++)
            unset_variable(argv[i]);
        return 0;
    }
    if (!strcmp(name, "help")) {
        show_help();
        return 0;
    }
    if (!strcmp(name, "jobs")) {
        // Collects changes first, so that a job that has ended is reported and dropped instead of
        // being listed as running.
        report_finished_jobs();
        for (const job& each : jobs) {
            if (each.number)
                printf("[%d]  %s\t%s\n", each.number, each.stopped ? "Stopped" : "Running", each.text);
        }
        return 0;
    }
    if (!strcmp(name, "fg") || !strcmp(name, "bg")) {
        job* chosen = find_job(argc, argv);
        if (!chosen)
            return 1;
        eprintf("%s\n", chosen->text);
        if (name[0] == 'f')
            return run_in_foreground(*chosen, true);
        chosen->stopped = false;
        kill(-chosen->group, SIGCONT);
        return 0;
    }
    if (!strcmp(name, "wait"))
        return wait_builtin(argc, argv);
    handled = false;
    return 0;
}

// A builtin fails, and says so, when what it printed could not all be written.
int run_builtin(command& what, bool& handled)
{
    // Clears an error left by earlier output, so that finish_output judges only what this builtin
    // wrote.
    clear_output_error();
    int status = run_shell_builtin(what, handled);
    return handled ? finish_output(what.argv[0], status) : status;
}

// Input

// One line from the descriptor, without its newline; false at the end of the input.
volatile int interrupted; // ^C at the prompt

// Only sets a flag; the rest is done in read_line, outside the handler.
void on_interrupt(int)
{
    interrupted = 1;
}

const char* prompt()
{
    return geteuid() == 0 ? "# " : "$ ";
}

bool read_line(int fd, char* line, size_t size)
{
    // What a read brings beyond the newline waits here for the next call, so all calls have to use
    // the same descriptor.
    static char buffer[line_size];
    static size_t start, end;
    size_t length = 0;
    for (;;) {
        if (start == end) {
            ssize_t got = read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                // The terminal has dropped what was typed; start afresh on a new line.
                if (interactive && interrupted) {
                    interrupted = 0;
                    length = 0;
                    printf("\n%s", prompt());
                }
                continue;
            }
            if (got <= 0) {
                line[length] = 0;
                // A last line without a newline still counts; the call after it finds nothing and
                // returns false. A failed read ends the input in the same way.
                return length > 0;
            }
            start = 0;
            end = got;
        }
        char c = buffer[start++];
        if (c == '\n') {
            line[length] = 0;
            return true;
        }
        // Characters beyond the room are dropped up to the newline, so a long line is cut and its
        // tail is not run as a command of its own.
        if (length + 1 < size)
            line[length++] = c;
    }
}

bool on_terminal(int fd)
{
    termios settings;
    // Only a terminal answers this request, so success alone is the test.
    return ioctl(fd, TCGETS, reinterpret_cast<long>(&settings)) == 0;
}

// The session's leader hangs up its terminal when it ends, which drops what the line still holds.
void let_the_terminal_drain()
{
    tcdrain(1);
}

// Makes the shell the leader of a group of its own and puts that group in the terminal's
// foreground.
void take_terminal()
{
    atexit(let_the_terminal_drain);
    shell_group = getpid();
    if (getpgrp() != shell_group)
        setpgid(0, shell_group);
    // Must precede the change of the terminal's group, which could otherwise stop the shell by
    // SIGTTOU.
    set_job_signals(SIG_IGN);
    // Set after the loop above, which would replace it by SIG_IGN. read_line counts on ^C breaking
    // off its read with EINTR.
    signal(SIGINT, reinterpret_cast<uintptr_t>(on_interrupt), 0);
    give_terminal_to(shell_group);
}

void set_arguments(int count, char** words)
{
    constexpr int positional_count = 10; // $0 to $9
    char name[int_text_size];
    for (int i = 0; i < count && i < positional_count; i++) {
        snprintf(name, sizeof name, "%d", i);
        set_variable(name, words[i]);
    }
    // $# leaves out $0: the words `script a b` make a count of 3 and set it to 2.
    snprintf(name, sizeof name, "%d", count > 0 ? count - 1 : 0);
    set_variable("#", name);
}

} // namespace

int main(int argc, char** argv, char** envp)
{
    import_environment(envp);
    // Exported as well, so that programs the shell starts find the same path.
    if (!get_variable("PATH")) {
        set_variable("PATH", "/bin:/sbin");
        export_variable("PATH");
    }
    // sh -c LINE [NAME [ARG...]]: NAME is $0, and the shell's own name when it is missing.
    if (argc > 2 && !strcmp(argv[1], "-c")) {
        if (argc > 3)
            set_arguments(argc - 3, argv + 3);
        else
            set_arguments(1, argv);
        run_line(argv[2]);
        return last_status;
    }
    // An option that the shell does not take is no script's name.
    if (argc > 1 && argv[1][0] == '-' && argv[1][1] && (strcmp(argv[1], "-c") != 0 || argc == 2)) {
        eprintf("usage: sh [script [argument...]]\n       sh -c line [name [argument...]]\n");
        return 2;
    }
    int input = 0;
    if (argc > 1) {
        input = open(argv[1], O_RDONLY);
        if (input < 0) {
            eprintf("sh: %s: %s\n", argv[1], strerror(errno));
            return status_not_found;
        }
        set_arguments(argc - 1, argv + 1);
    } else {
        set_arguments(1, argv);
    }
    // Job control needs the commands themselves to come from a terminal; a script started from one
    // runs without it.
    interactive = input == 0 && on_terminal(0);
    if (interactive)
        take_terminal();
    static char line[line_size];
    for (;;) {
        if (interactive) {
            // Done just before the prompt, so that a report does not break into a line being
            // typed.
            report_finished_jobs();
            printf("%s", prompt());
        }
        if (!read_line(input, line, sizeof line))
            break;
        run_line(line);
    }
    // Moves off the prompt's line when ^D ends the input.
    if (interactive)
        puts("");
    return last_status;
}
