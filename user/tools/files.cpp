// The tools that work on files and directories.
#include "tools.h"
#include <runtime/runtime.h>

namespace {

constexpr unsigned path_size = 512;

bool is_directory(const char* path)
{
    // stat follows links, so a link that leads to a directory counts as one. A path that cannot be
    // examined counts as no directory.
    stat_record found;
    return stat(path, &found) == 0 && S_ISDIR(found.st_mode);
}

// Calls visit(name) for each entry of the directory but . and ..; 0 or -1 with errno.
template <typename Visit>
int each_entry(const char* path, Visit visit)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -1;
    // One buffer serves all nested calls of the same instantiation, as when remove_path descends.
    // It is safe to overwrite only because each round finishes reading it before the first visit.
    static char buffer[4096];
    for (;;) {
        int got = getdents(fd, reinterpret_cast<dirent_record*>(buffer), sizeof buffer);
        if (got < 0) {
            // close may change errno, and callers report the error of getdents.
            int error = errno;
            close(fd);
            errno = error;
            return -1;
        }
        if (got == 0)
            break;
        // The names are copied out, since the visit may read the directory again.
        char names[4096];
        size_t used = 0;
        for (int at = 0; at < got;) {
            auto* entry = reinterpret_cast<dirent_record*>(buffer + at);
            size_t length = strlen(entry->d_name) + 1;
            if (used + length <= sizeof names) {
                memcpy(names + used, entry->d_name, length);
                used += length;
            }
            // Records differ in length, so the step comes from the record itself and not from the
            // size of the type.
            at += entry->d_reclen;
        }
        // The names lie end to end, each with its null, so the length plus one leads to the next.
        for (size_t at = 0; at < used; at += strlen(names + at) + 1) {
            if (strcmp(names + at, ".") != 0 && strcmp(names + at, "..") != 0)
                visit(names + at);
        }
    }
    close(fd);
    return 0;
}

// The text needs 11 bytes: the type, nine permission letters and the null. A regular file with
// mode 0640 gives -rw-r-----.
void mode_text(mode_t mode, char* text)
{
    text[0] = S_ISDIR(mode)    ? 'd'
              : S_ISLNK(mode)  ? 'l'
              : S_ISCHR(mode)  ? 'c'
              : S_ISBLK(mode)  ? 'b'
              : S_ISFIFO(mode) ? 'p'
              : S_ISSOCK(mode) ? 's'
                               : '-';
    const char* letters = "rwxrwxrwx";
    for (int i = 0; i < 9; i++)
        text[1 + i] = mode & (S_IRUSR >> i) ? letters[i] : '-';
    if (mode & S_ISUID)
        text[3] = text[3] == 'x' ? 's' : 'S';
    if (mode & S_ISGID)
        text[6] = text[6] == 'x' ? 's' : 'S';
    if (mode & S_ISVTX)
        text[9] = text[9] == 'x' ? 't' : 'T';
    text[10] = 0;
}

struct listing {
    bool long_form = false;
    bool all = false;
};

// path is what gets examined, and shown is what gets printed; they differ for directory entries,
// which appear by bare name.
void list_one(const listing& how, const char* path, const char* shown)
{
    if (!how.long_form) {
        puts(shown);
        return;
    }
    stat_record found;
    if (lstat(path, &found) < 0) {
        fail("ls", path);
        return;
    }
    char mode[11];
    mode_text(found.st_mode, mode);
    char target[256] = "";
    if (S_ISLNK(found.st_mode)) {
        // The link's text goes in at offset 4 to leave room for the arrow. readlink writes no
        // null, so at most 251 characters are taken and the null lands at index 255 at the latest.
        // If it fails, target stays empty and the line is printed without it.
        int length = readlink(path, target + 4, sizeof target - 5);
        if (length >= 0) {
            memcpy(target, " -> ", 4);
            target[4 + length] = 0;
        }
    }
    // Device files have no useful size, so their major and minor numbers take that column.
    if (S_ISCHR(found.st_mode) || S_ISBLK(found.st_mode))
        printf("%s %3u %4u %4u %4u, %3u %s%s\n", mode, found.st_nlink, found.st_uid, found.st_gid,
               major_of(found.st_rdev), minor_of(found.st_rdev), shown, target);
    else
        printf("%s %3u %4u %4u %8ld %s%s\n", mode, found.st_nlink, found.st_uid, found.st_gid, found.st_size,
               shown, target);
}

int list_path(const listing& how, const char* path, bool with_heading)
{
    stat_record found;
    // lstat does not follow links, so an operand that is a link to a directory is listed as the
    // link itself.
    if (lstat(path, &found) < 0)
        return fail("ls", path);
    if (!S_ISDIR(found.st_mode)) {
        list_one(how, path, path);
        return 0;
    }
    if (with_heading)
        printf("%s:\n", path);
    if (how.all) {
        char parent[path_size];
        snprintf(parent, sizeof parent, "%s/..", path);
        // each_entry leaves out both of these names, so with -a they are listed by hand before the
        // rest.
        list_one(how, path, ".");
        list_one(how, parent, "..");
    }
    int result = each_entry(path, [&](const char* name) {
        if (name[0] == '.' && !how.all)
            return;
        char full[path_size];
        snprintf(full, sizeof full, "%s/%s", path, name);
        list_one(how, full, name);
    });
    return result < 0 ? fail("ls", path) : 0;
}

// Options are letters after one dash, before the first operand.
int take_options(int argc, char** argv, const char* known, bool* set)
{
    int at = 1;
    // A lone dash is an operand, which lets cat read it as standard input. The result is the index
    // of the first operand, or -1 for an unknown letter.
    for (; at < argc && argv[at][0] == '-' && argv[at][1]; at++) {
        if (!strcmp(argv[at], "--"))
            return at + 1;
        for (const char* letter = argv[at] + 1; *letter; letter++) {
            const char* place = strchr(known, *letter);
            if (!place)
                return -1;
            // Flags are stored by the letter's position in known: with "la", -a sets set[1]. The
            // caller's array needs one element per letter; with an empty known nothing is written,
            // so set may be null.
            set[place - known] = true;
        }
    }
    return at;
}

// Whether the last part of the path is . or .., trailing slashes aside.
bool names_dot_or_dot_dot(const char* path)
{
    size_t end = strlen(path);
    // For a/../ the end moves back over the slash and the start stops after a/, leaving the two
    // characters of the parent name. Stopping at 1 keeps a path of slashes from becoming empty;
    // its last part then has length 0, and is_root has to catch it.
    while (end > 1 && path[end - 1] == '/')
        end--;
    size_t start = end;
    while (start > 0 && path[start - 1] != '/')
        start--;
    size_t length = end - start;
    return (length == 1 || length == 2) && !strncmp(path + start, "..", length);
}

bool is_root(const char* path)
{
    // Any run of slashes names the root, so // counts as well. The first test keeps an empty path
    // out, where both lengths are 0.
    return path[0] == '/' && strspn(path, "/") == strlen(path);
}

int remove_path(const char* path, bool recursive, bool force)
{
    stat_record found;
    // lstat makes a link to a directory count as a plain entry: the link is unlinked and what it
    // leads to is left alone.
    if (lstat(path, &found) < 0)
        return force && errno == ENOENT ? 0 : fail("rm", path);
    if (!S_ISDIR(found.st_mode))
        return unlink(path) < 0 ? fail("rm", path) : 0;
    if (!recursive) {
        // No call has failed here, so errno is set by hand to give fail a reason to print.
        errno = EISDIR;
        return fail("rm", path);
    }
    int result = 0;
    if (each_entry(path, [&](const char* name) {
            char full[path_size];
            snprintf(full, sizeof full, "%s/%s", path, name);
            // The contents go first, since rmdir takes only an empty directory. A failure inside
            // is remembered and the siblings are still tried.
            result |= remove_path(full, true, force);
        }) < 0)
        return fail("rm", path);
    if (rmdir(path) < 0)
        return fail("rm", path);
    return result;
}

// An operand that would take the working directory, its parent or the whole tree is refused, and the
// others are still removed.
int remove_operand(const char* path, bool recursive, bool force)
{
    if (names_dot_or_dot_dot(path)) {
        eprintf("rm: refusing to remove '.' or '..': %s\n", path);
        return 1;
    }
    if (is_root(path)) {
        eprintf("rm: refusing to remove '/'\n");
        return 1;
    }
    return remove_path(path, recursive, force);
}

bool same_file(const stat_record& one, const stat_record& other)
{
    // Inode numbers are unique only within one device, so both must agree.
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

int make_parents(const char* path)
{
    char partial[path_size];
    strlcpy(partial, path, sizeof partial);
    // Starting at the second character avoids an empty first part for absolute paths. For a/b/c
    // the loop makes a and a/b, cutting the text at each slash and restoring it, and the call
    // after the loop makes a/b/c.
    for (char* slash = partial + 1; (slash = strchr(slash, '/')); slash++) {
        *slash = 0;
        if (mkdir(partial, S_IRWXUGO) < 0 && errno != EEXIST)
            return fail("mkdir", partial);
        *slash = '/';
    }
    // An existing last part is fine only if it is a directory. The loop can accept any existing
    // part, because the next mkdir fails beneath something that is not a directory.
    if (mkdir(partial, S_IRWXUGO) < 0 && !(errno == EEXIST && is_directory(partial)))
        return fail("mkdir", partial);
    return 0;
}

} // namespace

// Given a/x and an existing directory d, the result is d/x, written to buffer; otherwise it is to
// itself. The buffer must therefore outlive the use of the result.
const char* target_path(const char* from, const char* to, char* buffer, unsigned size)
{
    if (!is_directory(to))
        return to;
    snprintf(buffer, size, "%s/%s", to, base_name(from));
    return buffer;
}

int copy_file(const char* name, const char* from, const char* to, bool remove_partial)
{
    int in = open(from, O_RDONLY);
    if (in < 0)
        return fail(name, from);
    stat_record found;
    bool readable = fstat(in, &found) == 0;
    // A directory is no file to copy, and nothing is made for it.
    if (!readable || S_ISDIR(found.st_mode)) {
        // The reason is kept across close, which may change errno; a directory opens for reading
        // without an error, so EISDIR is supplied here.
        int error = readable ? EISDIR : errno;
        close(in);
        errno = error;
        return fail(name, from);
    }
    // Truncating the source itself would lose it: through a link, a folder or a name that differs only in
    // case on a volume that ignores it.
    stat_record existing;
    if (stat(to, &existing) == 0 && same_file(found, existing)) {
        close(in);
        eprintf("%s: %s and %s are the same file\n", name, from, to);
        return 1;
    }
    // O_TRUNC empties an existing target at once, so the checks on the source and for the same
    // file have to come before this call. The source's mode matters only when the file is created.
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC, found.st_mode & S_IALLUGO);
    if (out < 0) {
        close(in);
        return fail(name, to);
    }
    static char buffer[8192];
    int result = 0;
    for (;;) {
        ssize_t got = read(in, buffer, sizeof buffer);
        if (got < 0) {
            result = fail(name, from);
            break;
        }
        if (got == 0)
            break;
        if (write_all(out, buffer, got) < 0) {
            result = fail(name, to);
            break;
        }
    }
    close(in);
    // close can report a write error that came late, so it counts as a failure of the copy. It
    // runs in every case, but an error already reported is not reported twice.
    if (close(out) < 0 && !result)
        result = fail(name, to);
    // mv asks for this so that no half-written target stays behind, while cp leaves it. Failures
    // before the target was opened return earlier and do not touch it.
    if (result && remove_partial)
        unlink(to);
    return result;
}

int ls_main(int argc, char** argv)
{
    bool set[2] = {};
    int first = take_options(argc, argv, "la", set);
    if (first < 0)
        return usage_error("ls");
    // The order of the letters in "la" has to match the order of the fields in listing.
    listing how{set[0], set[1]};
    if (first == argc)
        return list_path(how, ".", false);
    int result = 0;
    // Headings appear only when there are several operands to tell apart.
    for (int i = first; i < argc; i++)
        result |= list_path(how, argv[i], argc - first > 1);
    return result;
}

int cat_main(int argc, char** argv)
{
    static char buffer[8192];
    int first = take_options(argc, argv, "", nullptr);
    if (first < 0)
        return usage_error("cat");
    // Without a file, standard input.
    char standard_input[] = "-";
    char* only_input[] = {standard_input};
    char** files = first < argc ? argv + first : only_input;
    int count = first < argc ? argc - first : 1;
    // A regular file that is also the output would grow for as long as it is read.
    stat_record output;
    // Only regular files are checked, since a terminal may rightly be both input and output.
    bool output_is_file = fstat(1, &output) == 0 && S_ISREG(output.st_mode);
    int result = 0;
    for (int i = 0; i < count; i++) {
        bool standard = !strcmp(files[i], "-");
        const char* shown = standard ? "standard input" : files[i];
        int fd = standard ? 0 : open(files[i], O_RDONLY);
        if (fd < 0) {
            result = fail("cat", files[i]);
            continue;
        }
        stat_record input;
        if (output_is_file && fstat(fd, &input) == 0 && same_file(input, output)) {
            eprintf("cat: %s: input file is output file\n", shown);
            result = 1;
            if (!standard)
                close(fd);
            continue;
        }
        for (;;) {
            ssize_t got = read(fd, buffer, sizeof buffer);
            // A read broken off by a signal before any data arrived is simply tried again.
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                result = fail("cat", shown);
                break;
            }
            if (got == 0)
                break;
            if (write_all(1, buffer, got) < 0) {
                result = fail("cat", "standard output");
                break;
            }
        }
        if (!standard)
            close(fd);
    }
    return result;
}

int echo_main(int argc, char** argv)
{
    bool newline = !(argc > 1 && !strcmp(argv[1], "-n"));
    static char text[4096];
    size_t used = 0;
    for (int i = newline ? 1 : 2; i < argc; i++)
        used += snprintf(text + used, sizeof text - min(used, sizeof text), "%s%s", used ? " " : "", argv[i]);
    // snprintf returns the length a word needed, not what fitted, so used can exceed the buffer.
    // Output is cut to 4094 bytes here, which leaves room for the newline.
    used = min(used, sizeof text - 2);
    if (newline)
        text[used++] = '\n';
    return write_all(1, text, used) < 0 ? fail("echo", "standard output") : 0;
}

// The words of cp and mv: a source and its new name, or sources and the directory that takes them. Calls
// `each(source, target)` for every source.
template <typename Each>
int to_target(const char* name, int argc, char** argv, Each each)
{
    int first = take_options(argc, argv, "", nullptr);
    if (first < 0 || argc - first < 2)
        return usage_error(name);
    const char* to = argv[argc - 1];
    // With three or more operands the last must be a directory, or each source would replace the
    // one before it. With two, target_path decides whether the last is a directory or the new
    // name.
    if (argc - first > 2 && !is_directory(to)) {
        errno = ENOTDIR;
        return fail(name, to);
    }
    int result = 0;
    for (int i = first; i < argc - 1; i++) {
        char buffer[path_size];
        result |= each(argv[i], target_path(argv[i], to, buffer, sizeof buffer));
    }
    return result;
}

int cp_main(int argc, char** argv)
{
    return to_target("cp", argc, argv, [](const char* source, const char* target) {
        return copy_file("cp", source, target, false);
    });
}

// Across volumes a move is a copy, and the source goes only once the copy is whole.
int mv_main(int argc, char** argv)
{
    return to_target("mv", argc, argv, [](const char* source, const char* target) {
        if (rename(source, target) == 0)
            return 0;
        // Only a move between volumes falls back to copying; any other failure of rename is final.
        if (errno != EXDEV)
            return fail("mv", source);
        if (int failed = copy_file("mv", source, target, true))
            return failed;
        // This is reached only after copy_file returned 0, so a failed copy leaves the source in
        // place.
        return unlink(source) < 0 ? fail("mv", source) : 0;
    });
}

int rm_main(int argc, char** argv)
{
    bool set[2] = {};
    int first = take_options(argc, argv, "rf", set);
    // rm -f without operands is no error: the loop has nothing to do and the status is 0.
    if (first < 0 || (first == argc && !set[1]))
        return usage_error("rm");
    int result = 0;
    for (int i = first; i < argc; i++)
        result |= remove_operand(argv[i], set[0], set[1]);
    return result;
}

int mkdir_main(int argc, char** argv)
{
    bool parents = false;
    // There is a single letter, so the address of one bool serves as the whole array.
    int first = take_options(argc, argv, "p", &parents);
    if (first < 0 || first == argc)
        return usage_error("mkdir");
    int result = 0;
    for (int i = first; i < argc; i++) {
        if (parents)
            result |= make_parents(argv[i]);
        else if (mkdir(argv[i], S_IRWXUGO) < 0)
            result |= fail("mkdir", argv[i]);
    }
    return result;
}

int ln_main(int argc, char** argv)
{
    bool symbolic = false;
    int first = take_options(argc, argv, "s", &symbolic);
    if (first < 0 || argc - first != 2)
        return usage_error("ln");
    char buffer[path_size];
    const char* name = target_path(argv[first], argv[first + 1], buffer, sizeof buffer);
    // A symbolic link stores the first operand as it was typed, whether or not it exists; a hard
    // link needs an existing file.
    if ((symbolic ? symlink(argv[first], name) : link(argv[first], name)) == 0)
        return 0;
    // A hard link fails for want of its target as it does for want of the new name's folder.
    stat_record target;
    // lstat below may overwrite errno, so the reason from link or symlink is saved first and put
    // back unless the target turns out to be missing.
    int error = errno;
    bool target_missing = !symbolic && lstat(argv[first], &target) < 0;
    errno = target_missing ? errno : error;
    return fail("ln", target_missing ? argv[first] : name);
}

int chmod_main(int argc, char** argv)
{
    if (argc < 3)
        return usage_error("chmod");
    char* end;
    unsigned long mode = strtoul(argv[1], &end, 8);
    // This turns away trailing characters as in 75x, a word without digits, and numbers beyond the
    // permission bits. strtoul accepts a minus sign, but -1 wraps to a huge value and fails the
    // last test.
    if (*end || end == argv[1] || mode > S_IALLUGO) {
        eprintf("chmod: %s: not an octal mode\n", argv[1]);
        return 2;
    }
    int result = 0;
    for (int i = 2; i < argc; i++) {
        if (chmod(argv[i], mode) < 0)
            result |= fail("chmod", argv[i]);
    }
    return result;
}
