// Running programs: the stack that static, interpreted, position-independent and script programs start
// with, damaged programs and set-id programs, and a core file that the debugger reads.
#include <support/scenario.h>

#include <cstring>

using namespace std::chrono_literals;

namespace {

// Fills a disk with sound, damaged, script and set-id programs, boots a guest that runs them, and
// then has the host's debugger read the core file left on the disk. The small helpers patch fields
// in an ELF image held as a string; interpreted builds a minimal image from nothing, and
// damaged_programs spoils copies of the probe, each paired with the result that exec should give.
// The guest gets these pairs as /bad/list. Both tests share run_programs and differ only in the
// modelled caches.
void put16(std::string& bytes, size_t at, u16 value)
{
    std::memcpy(bytes.data() + at, &value, 2);
}

// Overwrites bytes in place, so the string must already reach past at + 4. The value goes in host
// byte order, which therefore has to be that of the program. memcpy allows unaligned offsets.
void put32(std::string& bytes, size_t at, u32 value)
{
    std::memcpy(bytes.data() + at, &value, 4);
}

u32 get32(const std::string& bytes, size_t at)
{
    u32 value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// Offsets in the ELF header and in an entry of the program-header table.
enum : size_t { e_type = 16, e_machine = 18, e_entry = 24, e_phoff = 28, e_flags = 36, e_phentsize = 42 };
enum : size_t {
    p_type = 0,
    p_offset = 4,
    p_vaddr = 8,
    p_filesz = 16,
    p_memsz = 20,
    p_flags = 24,
    p_align = 28
};

constexpr u16 ET_EXEC = 2, ET_DYN = 3;

// A program that is nothing but a loadable segment and the name of its interpreter, at `base`.
std::string interpreted(const std::string& model, u16 type, u32 base, const std::string& interpreter,
                        u32 name_size)
{
    // The layout is a header of 52 bytes, two table entries of 32 and the name at 116; the rest of
    // the 512 bytes stays zero, the entry point at 0x100 included.
    std::string bytes(0x200, '\0');
    bytes.replace(0, 16, model, 0, 16);
    put16(bytes, e_type, type);
    // get32 also picks up the two bytes after the machine field; the cast drops them.
    put16(bytes, e_machine, static_cast<u16>(get32(model, e_machine)));
    put32(bytes, 20, 1);
    put32(bytes, e_entry, base + 0x100);
    put32(bytes, e_phoff, 52);
    put32(bytes, e_flags, get32(model, e_flags));
    put16(bytes, 40, 52);
    put16(bytes, e_phentsize, 32);
    put16(bytes, 44, 2);
    size_t table = 52, name = 52 + 64;
    // Type 3 names the interpreter. Its size is a parameter of its own, not the length of the
    // string, so that a damaged program can give a wrong one.
    put32(bytes, table + p_type, 3);
    put32(bytes, table + p_offset, static_cast<u32>(name));
    put32(bytes, table + p_filesz, name_size);
    put32(bytes, table + p_memsz, name_size);
    put32(bytes, table + p_flags, 4);
    put32(bytes, table + p_align, 1);
    // Type 1 is a loadable segment. Its file offset stays 0, so the header and the table are
    // mapped too, at base and base + 52.
    put32(bytes, table + 32 + p_type, 1);
    put32(bytes, table + 32 + p_vaddr, base);
    put32(bytes, table + 32 + 12, base);
    put32(bytes, table + 32 + p_filesz, static_cast<u32>(bytes.size()));
    put32(bytes, table + 32 + p_memsz, 0x2000);
    put32(bytes, table + 32 + p_flags, 5);
    put32(bytes, table + 32 + p_align, 0x1000);
    bytes.replace(name, interpreter.size(), interpreter);
    return bytes;
}

struct damaged {
    std::string name;
    std::string bytes;
    int expected; // the error of the exec; 0 for a SIGSEGV once the old program is gone
};

std::vector<damaged> damaged_programs(const std::string& probe)
{
    u32 table = get32(probe, e_phoff);
    auto changed = [&](auto change) {
        std::string bytes = probe;
        change(bytes);
        return bytes;
    };
    // The names are built with an explicit length to keep their final zero byte, which the size
    // must count: /bin/probe takes 11. The unterminated case gives 10 and so leaves the zero out.
    auto with_interpreter = [&](const std::string& name, u32 size) {
        return interpreted(probe, ET_EXEC, 0x10000000, name, size);
    };
    return {
        {"short", probe.substr(0, 40), 8},
        {"machine", changed([](std::string& b) { put16(b, e_machine, 3); }), 8},
        {"flags", changed([](std::string& b) { put32(b, e_flags, get32(b, e_flags) | 0x20000000); }), 8},
        {"entry_size", changed([](std::string& b) { put16(b, e_phentsize, 33); }), 8},
        {"file_size",
         changed([&](std::string& b) { put32(b, table + p_filesz, get32(b, table + p_memsz) + 1); }), 8},
        {"above_user_space", changed([&](std::string& b) {
             // 0x7ffff000 + 0x2000 ends at 0x80001000, beyond the end of user space at 0x80000000.
             // In the next case the start is 0xfffff000, where a size of 0x1000 or more wraps
             // round 32 bits.
             put32(b, table + p_vaddr, 0x7ffff000);
             put32(b, table + p_memsz, 0x2000);
         }),
         8},
        {"wrapping", changed([&](std::string& b) { put32(b, table + p_vaddr, 0xfffff000); }), 8},
        {"short_table", changed([&](std::string& b) { put32(b, e_phoff, static_cast<u32>(b.size() - 16)); }),
         8},
        {"interpreter_short", with_interpreter(std::string("/\0", 2), 1), 8},
        {"interpreter_long", with_interpreter(std::string("/bin/probe\0", 11), 5000), 8},
        {"interpreter_unterminated", with_interpreter("/bin/probe", 10), 8},
        {"interpreter_missing", with_interpreter(std::string("/lib/none\0", 10), 10), 2},
        {"interpreter_text", with_interpreter(std::string("/bin/text\0", 10), 10), 84},
        // Once the old program is gone, a bad interpreter can only end the task.
        {"interpreter_damaged", with_interpreter(std::string("/bad/file_size\0", 15), 15), 0},
        {"interpreter_short_table", with_interpreter(std::string("/bad/short_table\0", 17), 17), 0},
    };
}

// Boots a root of such programs, whose guest runs them all and judges what they see.
void run_programs(scenario& test)
{
    fs::path probe_path = guest_program("vfs", "probe");
    std::string probe = read_file(probe_path);
    ext2_volume root = bare_root();
    root.kilobytes = 8 * KB;
    root.add_program("/sbin/init", guest_program("vfs", "exec_checks"));
    root.add_program("/bin/probe", probe_path);
    root.add_file("/bin/script", "#!/bin/probe -x  y\n", 0755);
    root.add_file("/bin/nested", "#!/bin/script\n", 0755);
    root.add_file("/bin/text", "just words\n", 0755);
    root.add_file("/bin/fixed", interpreted(probe, ET_EXEC, 0x10000000, std::string("/bin/probe\0", 11), 11),
                  0755);
    // The entry point lies at base + 256 and the program-header table at base + 52, hence a delta
    // of 204. The load value is 0x10000000 + 52. The position-independent program below has the
    // same delta but no load value, as its base may move.
    root.add_file("/bin/fixed.delta", "EXPECT_DELTA=204");
    root.add_file("/bin/fixed.load", "EXPECT_LOAD=268435508");
    root.add_file("/bin/moving", interpreted(probe, ET_DYN, 0x1000, std::string("/bin/probe\0", 11), 11),
                  0755);
    root.add_file("/bin/moving.delta", "EXPECT_DELTA=204");
    root.add_program("/bin/suid", probe_path, 04755);
    root.add_program("/bin/sgid", probe_path, 02755).group = 50;
    // Mode 02745 has the set-group-id bit without execute permission for the group, which marks
    // mandatory locking and not a set-group-id program.
    root.add_program("/bin/sgid_mandatory", probe_path, 02745).group = 50;
    root.add_program("/bin/unreadable", probe_path, 0700);
    std::string list;
    for (const damaged& program : damaged_programs(probe)) {
        root.add_file("/bad/" + program.name, program.bytes, 0755);
        list += "/bad/" + program.name + " " + std::to_string(program.expected) + "\n";
    }
    root.add_file("/bad/list", list);
    test.use_disk(drive_slot::hdc, root);
    ext2_volume other;
    other.kilobytes = 1 * KB;
    other.add_program("/suid", probe_path, 04755);
    other.add_directory("/old");
    test.use_disk(drive_slot::hda, other);
    test.boot();
    // A failed assertion leaves only this function, which is enough because the tests do nothing
    // after calling it.
    ASSERT_TRUE(test.run_until_checks_done(120s)) << test.report();
    EXPECT_GT(test.checks().passed(), 400u);

    // The core file, read by the debugger with the program.
    fs::path core = test.disk_file(drive_slot::hdc).parent_path() / "core";
    tool_result dumped =
        run_tool({"debugfs", "-R", "dump /core " + core.string(), test.disk_file(drive_slot::hdc)});
    // The dump is judged by the file it leaves, not by the tool's status.
    ASSERT_TRUE(fs::exists(core)) << dumped.errors;
    tool_result read = run_tool({"gdb-multiarch", "-batch", "-nx", "-ex", "print/x core_marker", "-ex",
                                 "info symbol $pc", "-ex", "print $sp > 0x7f000000 && $sp < 0x80000000",
                                 "-ex", "print/x $a0", probe_path.string(), core.string()});
    EXPECT_NE(read.output.find("= 0x5eed1e55"), std::string::npos) << read.output << read.errors;
    EXPECT_NE(read.output.find("crash_point"), std::string::npos) << read.output;
    // The debugger prints a comparison as true for a C++ program; for C it would print 1.
    EXPECT_NE(read.output.find("= true\n"), std::string::npos) << read.output;
    EXPECT_NE(read.output.find("= 0x0\n"), std::string::npos) << read.output;
}

TEST_F(scenario, programs_start_as_their_kind_demands)
{
    run_programs(*this);
}

// Exec writes the new program's pages through the data cache and runs them through the instruction cache.
TEST_F(scenario, programs_start_with_the_caches_modelled)
{
    // Has to be set before run_programs, which boots the machine.
    hardware.cpu.model_caches = true;
    run_programs(*this);
}

} // namespace
