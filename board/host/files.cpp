/*
 * Wraps the host's file, mapping and process calls so that a failed call becomes an exception
 * carrying the path and the system's reason. Descriptors, mappings and temporary folders belong to
 * objects whose destructors release them, also when an exception passes through. run_tool builds
 * on the rest: it gives a child its three standard streams as files in a temporary folder and
 * reads the results back after the child has ended.
 */
#include <board/devices/ata_drive.h>
#include <board/host/files.h>

#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace board {
namespace {

// The default argument is evaluated at the call, so errno has to be still untouched there. Calls
// that return their error pass it themselves.
[[noreturn]] void fail(const fs::path& path, int error = errno)
{
    throw std::runtime_error(format("%s: %s", path.c_str(), std::strerror(error)));
}

class open_file : pinned {
public:
    open_file(const fs::path& path, int flags)
        : path_(path), descriptor_(open(path.c_str(), flags | O_CLOEXEC, 0666))
    {
        // A constructor that throws gets no destructor call, so close() never sees a negative
        // descriptor.
        if (descriptor_ < 0)
            fail(path);
    }

    ~open_file() { close(descriptor_); }

    int descriptor() const { return descriptor_; }

    std::string read_all() const
    {
        std::string contents;
        char block[64 * KB];
        while (ssize_t count = read(descriptor_, block, sizeof block)) {
            if (count < 0)
                fail(path_);
            contents.append(block, count);
        }
        return contents;
    }

    void write_all(std::string_view contents) const
    {
        while (!contents.empty()) {
            // The system may take fewer bytes than offered; the loop goes on with the rest.
            ssize_t count = write(descriptor_, contents.data(), contents.size());
            if (count < 0)
                fail(path_);
            contents.remove_prefix(count);
        }
    }

private:
    fs::path path_;
    int descriptor_;
};

std::string locate(const std::string& program)
{
    // The sbin folders are tried before the path. A name with a slash, or one found in neither,
    // goes on unchanged, and posix_spawnp searches the path for a bare name.
    for (fs::path folder : {"/usr/sbin", "/sbin"})
        if (!program.contains('/') && fs::exists(folder / program))
            return folder / program;
    return program;
}

} // namespace

std::string read_file(const fs::path& path)
{
    return open_file(path, O_RDONLY).read_all();
}

void write_file(const fs::path& path, std::string_view contents)
{
    open_file(path, O_WRONLY | O_CREAT | O_TRUNC).write_all(contents);
}

mapped_file::mapped_file(const fs::path& path)
{
    open_file file(path, O_RDWR);
    off_t size = lseek(file.descriptor(), 0, SEEK_END);
    if (size <= 0)
        throw std::runtime_error(format("%s: the image is empty", path.c_str()));
    // A drive is a whole number of sectors; a part of one at the end would be neither read nor written.
    if (size < sector_size || size % sector_size != 0)
        throw std::runtime_error(format("%s: the image is %ld bytes, not a whole number of %u-byte sectors",
                                        path.c_str(), long(size), sector_size));
    // The mapping outlasts the descriptor, which closes when this constructor ends. MAP_SHARED is
    // what carries writes to the file; a private mapping would keep them in memory.
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file.descriptor(), 0);
    if (memory == MAP_FAILED)
        fail(path);
    bytes_ = {static_cast<u8*>(memory), size_t(size)};
}

mapped_file::~mapped_file()
{
    munmap(bytes_.data(), bytes_.size());
}

temporary_folder::temporary_folder()
{
    std::string name = fs::temp_directory_path() / "kavro-XXXXXX";
    // mkdtemp replaces the X's in place, so path_ can be set only afterwards.
    if (!mkdtemp(name.data()))
        fail(name);
    path_ = name;
}

temporary_folder::~temporary_folder()
{
    // With an error code remove_all reports a failed removal instead of throwing, which in a
    // destructor would end the program.
    std::error_code ignored;
    if (!kept_)
        fs::remove_all(path_, ignored);
}

tool_result run_tool(const std::vector<std::string>& arguments, std::string_view input)
{
    temporary_folder folder;
    // The order matches descriptors 0, 1 and 2, which index this array below. With files instead
    // of pipes, a child that writes much to one stream cannot block while its parent waits on
    // another.
    fs::path streams[] = {folder.path() / "input", folder.path() / "output", folder.path() / "errors"};
    write_file(streams[STDIN_FILENO], input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        posix_spawn_file_actions_addopen(&actions, stream, streams[stream].c_str(), O_RDWR | O_CREAT, 0600);

    std::vector<char*> pointers;
    pointers.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments)
        pointers.push_back(const_cast<char*>(argument.c_str()));
    // The argument list of a new program ends with a null pointer.
    pointers.push_back(nullptr);

    pid_t child;
    int error =
        posix_spawnp(&child, locate(arguments.at(0)).c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error)
        fail(arguments[0], error);
    int status;
    // A signal can interrupt the wait while the child still runs, so only other errors count as
    // failures.
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            fail(arguments[0]);
    // A program killed by signal 9 gives 137, so tool_output treats it as failed. Both files are
    // read before the folder goes.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
            read_file(streams[STDOUT_FILENO]), read_file(streams[STDERR_FILENO])};
}

std::string tool_output(const std::vector<std::string>& arguments, std::string_view input)
{
    tool_result result = run_tool(arguments, input);
    if (result.status != 0)
        throw std::runtime_error(format("%s failed with status %d: %s%s", arguments[0].c_str(), result.status,
                                        result.output.c_str(), result.errors.c_str()));
    return result.output;
}

} // namespace board
