/*
 * Collects a description of a file tree in a map and turns it into an image by running two tools.
 * The add functions only record entries; nothing touches the image until make(), which has mke2fs
 * format an empty file and then feeds debugfs one script that creates every entry. Host files
 * named as a source are read at that point too, so they must still be there. The same file also
 * builds a standard root tree and reads the clean flag straight from an image's bytes.
 */
#include <board/host/ext2_volume.h>

#include <cstdlib>

namespace board {
namespace {

using type = ext2_volume::type;

// Names go into a script of one command a line, where a quote would end the argument early and a
// line end would end the command. Such names are refused, not escaped.
std::string quote(const std::string& text)
{
    if (text.find_first_of("\"\n") != text.npos)
        throw std::runtime_error("a name on a volume cannot hold a quote or a line end: " + text);
    return '"' + text + '"';
}

std::string creation(const std::string& name, const ext2_volume::entry& entry, const fs::path& staged)
{
    switch (entry.kind) {
    case type::directory:
        return "mkdir " + name;
    case type::link:
        return "symlink " + name + " " + quote(entry.contents);
    case type::fifo:
        return "mknod " + name + " p";
    case type::character:
    case type::block:
        return format("mknod %s %c %u %u", name.c_str(), entry.kind == type::block ? 'b' : 'c', entry.major,
                      entry.minor);
    case type::file:
        // debugfs copies from a host file, so the contents are first put in the staging folder.
        // That file has to last until the script has run.
        write_file(staged, entry.source.empty() ? entry.contents : read_file(entry.source));
        return "write " + quote(staged) + " " + name;
    }
    std::abort();
}

// So that the same description gives the same bytes, the identifier and the seed of the directory hashes
// are fixed, and so is the time that the tools see.
constexpr const char* identifier = "4b617672-6f00-4000-8000-000000000001";
constexpr unsigned inode_size = 128;

// The tools take the time from the environment, when it is there.
struct fixed_time : pinned {
    static constexpr const char* variable = "E2FSPROGS_FAKE_TIME";
    static constexpr const char* moment = "999999000"; // in September 2001
    fixed_time() { setenv(variable, moment, true); }
    ~fixed_time() { unsetenv(variable); }
};

} // namespace

ext2_volume::entry& ext2_volume::add(const fs::path& path, entry added)
{
    // Goes up until a parent is known or is the root, which has no relative part. For /dev/tty0 in
    // an empty volume this adds /dev with the default mode and stops at "/". The reference
    // returned stays good while other paths are added, since a map does not move its elements.
    if (fs::path parent = path.parent_path(); parent.has_relative_path() && !entries_.contains(parent))
        add_directory(parent);
    return entries_[path] = std::move(added);
}

ext2_volume::entry& ext2_volume::add_directory(const fs::path& path, u16 mode)
{
    return add(path, {type::directory, mode});
}

ext2_volume::entry& ext2_volume::add_file(const fs::path& path, std::string contents, u16 mode)
{
    return add(path, {.kind = type::file, .mode = mode, .contents = std::move(contents)});
}

ext2_volume::entry& ext2_volume::add_program(const fs::path& path, const fs::path& source, u16 mode)
{
    // Only the path of the source is kept, so the entry gets what the file holds when make() runs.
    return add(path, {.kind = type::file, .mode = mode, .source = source});
}

ext2_volume::entry& ext2_volume::add_link(const fs::path& path, std::string target)
{
    return add(path, {.kind = type::link, .mode = 0777, .contents = std::move(target)});
}

ext2_volume::entry& ext2_volume::add_node(const fs::path& path, type kind, u8 major, u8 minor, u16 mode)
{
    return add(path, {.kind = kind, .mode = mode, .major = major, .minor = minor});
}

void ext2_volume::add_tree(const fs::path& host_folder)
{
    for (const fs::directory_entry& found : fs::recursive_directory_iterator(host_folder)) {
        fs::path path = "/" / found.path().lexically_relative(host_folder);
        // Links are tested first because the test for a regular file follows them, and a link to a
        // file would be copied as that file. A directory already described keeps its entry, so
        // /tmp with mode 01777 does not fall back to 0755.
        if (found.is_symlink())
            add_link(path, fs::read_symlink(found));
        else if (found.is_regular_file())
            add_program(path, found,
                        (found.status().permissions() & fs::perms::owner_exec) != fs::perms::none ? 0755
                                                                                                  : 0644);
        else if (!entries_.contains(path))
            add_directory(path);
    }
}

void ext2_volume::make(const fs::path& image) const
{
    fixed_time reproducible;
    // Truncating first and then growing the file makes every byte zero, so nothing of an earlier
    // image shows through. The size of the file also tells mke2fs how large the volume is.
    write_file(image, "");
    fs::resize_file(image, u64(kilobytes) * KB);
    std::vector<std::string> command{
        "mke2fs", "-qF",
        "-t",     "ext2",
        "-b",     std::to_string(block_size),
        "-I",     std::to_string(inode_size),
        "-U",     identifier,
        "-O",     "none,filetype,sparse_super,large_file",
        "-E",     std::string("root_owner=0:0,nodiscard,hash_seed=") + identifier};
    command.insert(command.end(), mke2fs_options.begin(), mke2fs_options.end());
    command.push_back(image);
    tool_output(command);

    temporary_folder staging;
    std::string script;
    // Each entry is made by its bare name from inside its parent, which must exist by then; the
    // order of the map sees to that.
    for (const auto& [path, entry] : entries_) {
        std::string name = quote(path.filename());
        script += "cd " + quote(path.parent_path()) + "\n";
        // The script grows with every entry, so its length is a staging name that is not used
        // twice. After the first line, cd "/", it is 7.
        script += creation(name, entry, staging.path() / std::to_string(script.size())) + "\n";
        // This sets the whole mode field, so the type bits have to go in with the permissions:
        // /tmp gets 0040000 | 01777, written 041777.
        script += format("sif %s mode 0%o\n", name.c_str(), u16(entry.kind) | entry.mode);
        if (entry.owner || entry.group)
            script += format("sif %s uid %u\nsif %s gid %u\n", name.c_str(), entry.owner, name.c_str(),
                             entry.group);
    }

    // Its status says nothing; what it has to complain of follows its banner.
    std::string errors = run_tool({"debugfs", "-w", "-f", "-", image}, script).errors;
    // Holds when the first line end is also the last character, so the banner alone passes and any
    // text after it throws. Empty output passes too, as npos + 1 wraps to 0.
    if (errors.find('\n') + 1 != errors.size())
        throw std::runtime_error(format("%s could not be filled: %s", image.c_str(), errors.c_str()));
}

ext2_volume bare_root()
{
    struct node {
        const char* name;
        type kind;
        u8 major;
        u8 minor;
        u16 mode;
        u8 count = 0; // of a numbered family, from `first`
        u8 first = 0;
    };
    constexpr type c = type::character, b = type::block;
    // clang-format off
    constexpr node nodes[] = {
        {"mem", c, 1, 1, 0600},       {"kmem", c, 1, 2, 0600},       {"null", c, 1, 3, 0666},
        {"zero", c, 1, 5, 0666},      {"full", c, 1, 7, 0666},       {"random", c, 1, 8, 0666},
        {"urandom", c, 1, 9, 0666},   {"ptyp", c, 2, 0, 0666, 8},    {"ttyp", c, 3, 0, 0666, 8},
        {"tty", c, 4, 0, 0666, 8},    {"ttyS0", c, 4, 64, 0666},     {"tty", c, 5, 0, 0666},
        {"console", c, 5, 1, 0600},   {"cua0", c, 5, 64, 0666},      {"vcs", c, 7, 0, 0600},
        {"vcs", c, 7, 1, 0600, 3, 1}, {"vcsa", c, 7, 128, 0600},     {"vcsa", c, 7, 129, 0600, 3, 1},
        {"tpanel", c, 10, 11, 0666},  {"rtc", c, 10, 135, 0666},     {"buttons", c, 10, 180, 0666},
        {"mixer", c, 14, 0, 0666},    {"dsp", c, 14, 3, 0666},       {"audio", c, 14, 4, 0666},
        {"sndstat", c, 14, 6, 0666},  {"fb0", c, 29, 0, 0666},       {"ppp", c, 108, 0, 0600},
        {"rawctl", c, 162, 0, 0600},  {"raw", c, 162, 1, 0600, 2, 1},
        {"ram", b, 1, 0, 0600, 4},    {"fd0", b, 2, 0, 0600},        {"hda", b, 3, 0, 0600},
        {"hda", b, 3, 1, 0600, 8, 1}, {"hdb", b, 3, 64, 0600},       {"hdc", b, 22, 0, 0600},
        {"hdc", b, 22, 1, 0600, 4, 1}, {"hdd", b, 22, 64, 0600},
    };
    // clang-format on

    ext2_volume root;
    for (const char* folder : {"/bin", "/etc", "/mnt", "/proc"})
        root.add_directory(folder);
    root.add_directory("/tmp", 01777);
    for (const node& each : nodes) {
        std::string path = std::string("/dev/") + each.name;
        if (each.count == 0)
            root.add_node(path, each.kind, each.major, each.minor, each.mode);
        // The number in the name counts from first and the minor from its own start: the second
        // vcsa line gives vcsa1 to vcsa3 with minors 129 to 131.
        for (u8 i = 0; i < each.count; i++)
            root.add_node(path + std::to_string(each.first + i), each.kind, each.major, each.minor + i,
                          each.mode);
    }
    return root;
}

std::optional<bool> ext2_left_clean(std::span<const u8> image)
{
    constexpr size_t superblock = 1024, magic_at = superblock + 56, state_at = superblock + 58;
    constexpr u16 magic = 0xef53, valid = 1, errors = 2;
    auto read16 = [&](size_t at) { return u16(image[at] | image[at + 1] << 8); };
    // The size is tested first because read16 does not check its range.
    if (image.size() < superblock * 2 || read16(magic_at) != magic)
        return std::nullopt;
    u16 state = read16(state_at);
    // A state of 1 is clean; 0 and 3 are not, the latter because errors were seen.
    return (state & valid) && !(state & errors);
}

} // namespace board
