// insmod, rmmod and lsmod: the user side of loadable modules.
//
// The kernel does no relocation, so insmod does: it asks the kernel for memory, links the module's
// relocatable object at that address against the symbols that the kernel and the loaded modules export,
// and hands over the finished image. A module defines `init_module` and may define `cleanup_module`; its
// other global symbols become its exports. Modules lie far from the kernel's code, so they must be
// built with long calls.
#include <kavro/abi/calls.h>
#include <kavro/abi/elf.h>
#include <kavro/abi/module.h>
#include <runtime/runtime.h>

namespace {

// The layouts of this and the next two structures are those of 32-bit ELF files, laid straight
// over the file's bytes, so the order and width of the fields must stay. Link names the string
// table of a symbol table; info names the section that a relocation section patches.
struct section_header {
    u32 name;
    u32 type;
    u32 flags;
    u32 address;
    u32 offset;
    u32 size;
    u32 link;
    u32 info;
    u32 alignment;
    u32 entry_size;
};

struct symbol_entry {
    u32 name;
    u32 value;
    u32 size;
    u8 info;
    u8 other;
    u16 section;
};

// There is no addend here: it sits in the very word to be patched, and patching overwrites it.
struct relocation {
    u32 offset;
    u32 info;
};

constexpr u32 SHT_SYMTAB = 2;
constexpr u32 SHT_REL = 9;
constexpr u32 SHT_RELA = 4;
constexpr u32 SHT_NOBITS = 8;
constexpr u32 SHF_ALLOC = 2;
constexpr u16 SHN_UNDEF = 0;
constexpr u16 SHN_ABS = 0xfff1;
constexpr u16 SHN_COMMON = 0xfff2;
constexpr u8 STB_GLOBAL = 1;
constexpr u8 STB_WEAK = 2;
constexpr u8 STT_SECTION = 3;

constexpr u32 R_MIPS_NONE = 0;
constexpr u32 R_MIPS_32 = 2;
constexpr u32 R_MIPS_26 = 4;
constexpr u32 R_MIPS_HI16 = 5;
constexpr u32 R_MIPS_LO16 = 6;

constexpr u8 symbol_type(u8 info)
{
    return info & 0xf;
}
constexpr u8 symbol_binding(u8 info)
{
    return info >> 4;
}
// The low byte is the type and the rest the symbol's index: 0x305 is R_MIPS_HI16 against symbol 3.
constexpr u32 relocation_type(u32 info)
{
    return info & 0xff;
}
constexpr u32 relocation_symbol(u32 info)
{
    return info >> 8;
}

// A jump holds the word number of its target within the 256 MB region of its delay slot.
constexpr u32 jump_field = 0x03ffffff;
constexpr u32 jump_region = 0xf0000000;
// A LO16 is signed, so the HI16 before it carries one more when the low half's top bit is set.
constexpr u32 low_half = 0xffff;
// For 0x12348000 the low half counts as -0x8000, so the high half must be 0x1235: (0x12348000 +
// 0x8000) >> 16.
constexpr u32 low_half_carry = 0x8000;

constexpr size_t header_size = sizeof(module_image_header);
constexpr size_t max_dependencies = 32;

// A module call's answer, with a failure's error number left in errno. The kernel's addresses are
// negative as numbers, so only the range of errors counts as one.
bool call_failed(long answer)
{
    // A kernel address such as 0xc0000000 is -1073741824 as a 32-bit number, far below the errors,
    // and passes as a good answer.
    if (answer >= 0 || answer < -max_call_error)
        return false;
    errno = static_cast<int>(-answer);
    return true;
}

int complain(const char* program, const char* format, const char* detail)
{
    eprintf("%s: ", program);
    eprintf(format, detail);
    eprintf("\n");
    return 1;
}

// ELF allows an alignment of 0 for none, which would divide by zero here, so it counts as 1. With
// alignment 4, 13 becomes 16 and 16 stays.
u32 align_up(u32 value, u32 alignment)
{
    if (alignment < 1)
        alignment = 1;
    return (value + alignment - 1) / alignment * alignment;
}

// The object file, whole in memory.
struct object_file {
    // The one buffer of the file; the pointers below it, except placed, lead into it and stay
    // valid as long as it does.
    u8* bytes = nullptr;
    size_t size = 0;
    const elf_header* header = nullptr;
    section_header* sections = nullptr;
    unsigned section_count = 0;
    const char* section_names = nullptr;
    symbol_entry* symbols = nullptr;
    unsigned symbol_count = 0;
    const char* symbol_names = nullptr;
    // 0 means that the section has no place in the image. No real section can have that offset,
    // because the module's record comes first.
    u32* placed = nullptr; // image offset of each allocated section

    const char* section_name(unsigned index) const { return section_names + sections[index].name; }
    const char* symbol_name(const symbol_entry& symbol) const { return symbol_names + symbol.name; }
};

// False with the reason in errno.
bool read_whole_file(const char* path, object_file& object)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    stat_record status;
    if (fstat(fd, &status) < 0) {
        close(fd);
        return false;
    }
    object.size = status.st_size;
    // The extra byte keeps an empty file from asking for zero bytes, where malloc may return null
    // and look like a lack of memory.
    object.bytes = static_cast<u8*>(malloc(object.size + 1));
    int error = object.bytes ? 0 : ENOMEM;
    size_t done = 0;
    while (!error && done < object.size) {
        ssize_t got = read(fd, object.bytes + done, object.size - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            error = got < 0 ? errno : EIO; // a file that shrinks under the read
            break;
        }
        done += got;
    }
    // A directory reads as nothing at all.
    if (!error && S_ISDIR(status.st_mode))
        error = EISDIR;
    close(fd);
    errno = error;
    return !error;
}

// Returns null when the object is usable, otherwise the reason. Each check comes before the code
// that relies on it: the size before the header is read, the table's bounds before the sections,
// and the sections' bounds before the symbol and string pointers are formed.
const char* parse_object(object_file& object)
{
    if (object.size < sizeof(elf_header))
        return "not an ELF file";
    object.header = reinterpret_cast<const elf_header*>(object.bytes);
    const elf_header& header = *object.header;
    if (header.e_magic != ELF_MAGIC || header.e_type != ET_REL || header.e_machine != EM_MIPS)
        return "not a MIPS relocatable object";
    // The offset is compared before it is subtracted, so the difference cannot wrap, and the room
    // is divided rather than the count multiplied. An e_shstrndx below e_shnum also rules out an
    // empty table.
    if (header.e_shentsize != sizeof(section_header) || header.e_shoff > object.size ||
        (object.size - header.e_shoff) / sizeof(section_header) < header.e_shnum ||
        header.e_shstrndx >= header.e_shnum)
        return "damaged section table";
    object.sections = reinterpret_cast<section_header*>(object.bytes + header.e_shoff);
    object.section_count = header.e_shnum;
    for (unsigned i = 0; i < object.section_count; i++) {
        const section_header& each = object.sections[i];
        // A NOBITS section has a size but no bytes in the file, so its range is not checked.
        if (each.type != SHT_NOBITS && (each.offset > object.size || object.size - each.offset < each.size))
            return "damaged section";
    }
    object.section_names =
        reinterpret_cast<const char*>(object.bytes + object.sections[header.e_shstrndx].offset);
    for (unsigned i = 0; i < object.section_count; i++) {
        const section_header& each = object.sections[i];
        if (each.type == SHT_SYMTAB && each.link < object.section_count) {
            object.symbols = reinterpret_cast<symbol_entry*>(object.bytes + each.offset);
            object.symbol_count = each.size / sizeof(symbol_entry);
            object.symbol_names =
                reinterpret_cast<const char*>(object.bytes + object.sections[each.link].offset);
        }
        // relocate_section finds addends in the patched words, not in the entries, so objects of
        // the other form are refused before anything is loaded.
        if (each.type == SHT_RELA)
            return "relocations with addends are not supported";
    }
    if (!object.symbols)
        return "no symbol table";
    return nullptr;
}

// The symbols that the kernel and the loaded modules export, with the module record of each.
struct symbol_table {
    kernel_symbol_record* records = nullptr;
    long count = 0;
};

bool load_kernel_symbols(symbol_table& table)
{
    // The first call, without a buffer, gives the number of records; the second fills them in.
    long count = kernel_call(call_number::get_kernel_syms, 0);
    if (call_failed(count))
        return false;
    table.records = static_cast<kernel_symbol_record*>(malloc((count + 1) * sizeof(kernel_symbol_record)));
    if (!table.records) {
        errno = ENOMEM;
        return false;
    }
    table.count = kernel_call(call_number::get_kernel_syms, reinterpret_cast<long>(table.records));
    return !call_failed(table.count);
}

// The value, and in `owner` the record of the module that exports it (0 for the kernel).
bool find_symbol(const symbol_table& table, const char* name, u32& value, u32& owner)
{
    u32 module_record = 0;
    for (long i = 0; i < table.count; i++) {
        const kernel_symbol_record& each = table.records[i];
        // The records come in groups, each opened by one whose name starts with '#'. A bare "#"
        // opens the kernel's own, so the owner becomes 0; "#ne" makes the value of that record the
        // owner of the symbols after it. The first match wins.
        if (each.name[0] == '#') {
            module_record = each.name[1] ? each.value : 0;
            continue;
        }
        if (!strcmp(each.name, name)) {
            value = each.value;
            owner = module_record;
            return true;
        }
    }
    return false;
}

// Offsets count from the start of the image, and base is where that start will lie in the kernel;
// image is this program's copy. The steps depend on each other: dependencies are found first
// because their number shapes the layout, the layout gives the size that create_module needs, and
// its answer gives the base that relocation needs.
struct linked_module {
    const char* name;
    u32 base = 0;
    u32 size = 0;
    u32 syms_offset = 0, deps_offset = 0, strings_offset = 0, sections_offset = 0;
    u32 export_count = 0, export_names_size = 0;
    u32 dependencies[max_dependencies];
    u32 dependency_count = 0;
    u8* image = nullptr;
};

// lay_out counts the exports and build_image writes them, both by this test and is_entry_point.
// The two must agree, or the records would overrun the room laid out for them.
bool is_global_definition(const symbol_entry& symbol)
{
    u8 binding = symbol_binding(symbol.info);
    return (binding == STB_GLOBAL || binding == STB_WEAK) && symbol.section != SHN_UNDEF &&
           symbol.section != SHN_COMMON;
}

// These two reach the kernel through the module's record instead of the exports, where the same
// names from several modules would collide.
bool is_entry_point(const char* name)
{
    return !strcmp(name, "init_module") || !strcmp(name, "cleanup_module");
}

// Owner 0 is the kernel, which is no module and needs no entry. A module that supplies several
// symbols is entered once.
void add_dependency(linked_module& linked, u32 owner)
{
    if (!owner)
        return;
    for (u32 i = 0; i < linked.dependency_count; i++)
        if (linked.dependencies[i] == owner)
            return;
    if (linked.dependency_count < max_dependencies)
        linked.dependencies[linked.dependency_count++] = owner;
}

// Sizes and places everything: the record, the name, the exports, the dependencies, then the sections.
const char* lay_out(object_file& object, linked_module& linked)
{
    for (unsigned i = 0; i < object.symbol_count; i++) {
        const symbol_entry& symbol = object.symbols[i];
        if (symbol.section == SHN_COMMON)
            return "common symbols are not supported: build with -fno-common";
        if (is_global_definition(symbol) && !is_entry_point(object.symbol_name(symbol))) {
            linked.export_count++;
            linked.export_names_size += strlen(object.symbol_name(symbol)) + 1;
        }
    }
    // The name follows the record with its NUL. The records need alignment and the strings do not,
    // so the names of the exports come after the tables.
    u32 offset = header_size + strlen(linked.name) + 1;
    linked.syms_offset = offset = align_up(offset, 4);
    offset += linked.export_count * sizeof(module_image_symbol);
    linked.deps_offset = offset;
    offset += linked.dependency_count * sizeof(module_image_dependency);
    linked.strings_offset = offset;
    offset += linked.export_names_size;
    linked.sections_offset = offset;
    object.placed = static_cast<u32*>(malloc(object.section_count * sizeof(u32)));
    if (!object.placed)
        return "out of memory";
    for (unsigned i = 0; i < object.section_count; i++) {
        const section_header& each = object.sections[i];
        object.placed[i] = 0;
        // Sections that are not loaded, such as debugging data, and empty ones keep 0. A NOBITS
        // section does take room, as the image handed over holds its zeros in full.
        if (!(each.flags & SHF_ALLOC) || each.size == 0)
            continue;
        offset = align_up(offset, each.alignment);
        object.placed[i] = offset;
        offset += each.size;
    }
    linked.size = align_up(offset, 4);
    return nullptr;
}

// The address of a symbol in the linked image, or of an outside one.
bool symbol_address(const object_file& object, const linked_module& linked, const symbol_table& table,
                    const symbol_entry& symbol, u32& address)
{
    if (symbol.section == SHN_ABS) {
        address = symbol.value;
        return true;
    }
    if (symbol.section == SHN_UNDEF) {
        u32 owner;
        return find_symbol(table, object.symbol_name(symbol), address, owner);
    }
    // Refuses the other reserved numbers, which would index past placed.
    if (symbol.section >= object.section_count)
        return false;
    // With base 0xc0100000, a section at 0x80 and value 0x24 the address is 0xc01000a4.
    address = linked.base + object.placed[symbol.section] + symbol.value;
    return true;
}

// Finds the modules whose symbols the object uses, so that they can be laid out as dependencies.
const char* resolve_outside_symbols(const object_file& object, linked_module& linked,
                                    const symbol_table& table, const char*& missing)
{
    for (unsigned i = 1; i < object.symbol_count; i++) {
        const symbol_entry& symbol = object.symbols[i];
        if (symbol.section != SHN_UNDEF || symbol_type(symbol.info) == STT_SECTION ||
            !object.symbol_name(symbol)[0])
            continue;
        u32 value, owner;
        if (!find_symbol(table, object.symbol_name(symbol), value, owner)) {
            // A weak symbol may stay without a definition; one that is not weak stops the load,
            // before the kernel has been asked for memory.
            if (symbol_binding(symbol.info) == STB_WEAK)
                continue;
            missing = object.symbol_name(symbol);
            return "unresolved symbol %s";
        }
        add_dependency(linked, owner);
    }
    return nullptr;
}

// memcpy makes no demand on alignment, which a plain load of a word on MIPS would.
u32 read_word(const u8* at)
{
    u32 word;
    memcpy(&word, at, 4);
    return word;
}

void write_word(u8* at, u32 word)
{
    memcpy(at, &word, 4);
}

const char* relocate_section(const object_file& object, linked_module& linked, const symbol_table& table,
                             const section_header& rels)
{
    // Relocations for a section that is not in the image, such as debugging data, have nothing to
    // patch and count as done.
    if (rels.info >= object.section_count || !object.placed[rels.info])
        return nullptr;
    const section_header& target = object.sections[rels.info];
    u8* place_base = linked.image + object.placed[rels.info];
    const relocation* entries = reinterpret_cast<const relocation*>(object.bytes + rels.offset);
    unsigned count = rels.size / sizeof(relocation);
    // A HI16 waits for the LO16 that follows it, which completes its addend.
    const relocation* pending_hi[16];
    unsigned pending = 0;
    for (unsigned i = 0; i < count; i++) {
        const relocation& each = entries[i];
        u32 type = relocation_type(each.info), index = relocation_symbol(each.info);
        if (type == R_MIPS_NONE)
            continue;
        if (index >= object.symbol_count || each.offset > target.size - 4)
            return "damaged relocation";
        u32 symbol;
        if (!symbol_address(object, linked, table, object.symbols[index], symbol))
            return "relocation against an unknown symbol";
        u8* at = place_base + each.offset;
        u32 word = read_word(at);
        // Where the word will lie in the kernel; at is where it lies now in this program's copy.
        u32 place = linked.base + object.placed[rels.info] + each.offset;
        switch (type) {
        case R_MIPS_32:
            write_word(at, word + symbol);
            break;
        case R_MIPS_26: {
            // The field counts words, so it is shifted to bytes before the symbol is added. The
            // top four bits are not stored in the instruction but come from the delay slot's
            // address: a jump at 0xc0100000 reaches 0xc0000000 to 0xcfffffff, and a target of
            // 0x80012340 is refused.
            u32 destination = ((word & jump_field) << 2) + symbol;
            if ((destination & jump_region) != ((place + 4) & jump_region))
                return "jump out of range: build the module with long calls";
            write_word(at, (word & ~jump_field) | ((destination >> 2) & jump_field));
            break;
        }
        case R_MIPS_HI16:
            if (pending == sizeof pending_hi / sizeof pending_hi[0])
                return "too many HI16 relocations in a row";
            pending_hi[pending++] = &each;
            break;
        case R_MIPS_LO16: {
            s32 low = static_cast<s16>(word & low_half);
            for (unsigned h = 0; h < pending; h++) {
                u8* hi_at = place_base + pending_hi[h]->offset;
                u32 hi_word = read_word(hi_at);
                // The pair is taken to name one symbol, so the LO16's address serves both. With
                // halves of 0 and 0x10 and a symbol at 0xc0109000 the value is 0xc0109010, the
                // HI16 gets 0xc011 and the LO16 0x9010, which counts as -0x6ff0 and leads back to
                // 0xc0109010.
                u32 value = ((hi_word & low_half) << 16) + low + symbol;
                write_word(hi_at, (hi_word & ~low_half) | (((value + low_half_carry) >> 16) & low_half));
            }
            // A further LO16 without a new HI16 then patches just itself, and no HI16 has its
            // addend applied twice.
            pending = 0;
            write_word(at, (word & ~low_half) | ((low + symbol) & low_half));
            break;
        }
        default:
            return "unsupported relocation type";
        }
    }
    // One left waiting has an unpatched word in the image, so the module is refused.
    return pending ? "HI16 relocation without LO16" : nullptr;
}

const symbol_entry* find_defined(const object_file& object, const char* name)
{
    for (unsigned i = 0; i < object.symbol_count; i++)
        if (is_global_definition(object.symbols[i]) && !strcmp(object.symbol_name(object.symbols[i]), name))
            return &object.symbols[i];
    return nullptr;
}

const char* build_image(object_file& object, linked_module& linked, const symbol_table& table, u32 flags)
{
    linked.image = static_cast<u8*>(malloc(linked.size));
    if (!linked.image)
        return "out of memory";
    // The zeros serve as the content of the NOBITS sections and as the start value of record
    // fields not set below.
    memset(linked.image, 0, linked.size);
    for (unsigned i = 0; i < object.section_count; i++) {
        const section_header& each = object.sections[i];
        if (object.placed[i] && each.type != SHT_NOBITS)
            memcpy(linked.image + object.placed[i], object.bytes + each.offset, each.size);
    }
    // All sections are copied before the first is patched, so the order of the sections in the
    // file does not matter.
    for (unsigned i = 0; i < object.section_count; i++)
        if (object.sections[i].type == SHT_REL)
            if (const char* error = relocate_section(object, linked, table, object.sections[i]))
                return error;

    module_image_header& header = *reinterpret_cast<module_image_header*>(linked.image);
    header.size_of_struct = header_size;
    // Addresses in the record are the kernel's, base plus offset; pointers into this program's
    // copy would mean nothing there.
    header.name = linked.base + header_size;
    strcpy(reinterpret_cast<char*>(linked.image + header_size), linked.name);
    header.size = linked.size;
    header.flags = flags;
    header.nsyms = linked.export_count;
    header.syms = linked.export_count ? linked.base + linked.syms_offset : 0;
    header.ndeps = linked.dependency_count;
    header.deps = linked.dependency_count ? linked.base + linked.deps_offset : 0;

    auto* exports = reinterpret_cast<module_image_symbol*>(linked.image + linked.syms_offset);
    u32 string_offset = linked.strings_offset;
    for (unsigned i = 0, n = 0; i < object.symbol_count; i++) {
        const symbol_entry& symbol = object.symbols[i];
        const char* name = object.symbol_name(symbol);
        if (!is_global_definition(symbol) || is_entry_point(name))
            continue;
        symbol_address(object, linked, table, symbol, exports[n].value);
        exports[n].name = linked.base + string_offset;
        strcpy(reinterpret_cast<char*>(linked.image + string_offset), name);
        string_offset += strlen(name) + 1;
        n++;
    }
    auto* deps = reinterpret_cast<module_image_dependency*>(linked.image + linked.deps_offset);
    for (u32 i = 0; i < linked.dependency_count; i++)
        deps[i] = {.needed = linked.dependencies[i], .referrer = 0, .next_referrer = 0};

    // Without a definition the field keeps its 0.
    if (const symbol_entry* init = find_defined(object, "init_module"))
        symbol_address(object, linked, table, *init, header.init);
    if (const symbol_entry* cleanup = find_defined(object, "cleanup_module"))
        symbol_address(object, linked, table, *cleanup, header.cleanup);
    for (unsigned i = 0; i < object.section_count; i++) {
        if (object.placed[i] && !strcmp(object.section_name(i), "__ex_table")) {
            // The table runs from start up to, but not including, end.
            header.ex_table_start = linked.base + object.placed[i];
            header.ex_table_end = header.ex_table_start + object.sections[i].size;
        }
    }
    return nullptr;
}

// The module's name: the file's, without its folder and ".o".
char* name_of(const char* path)
{
    // A copy, because the ending is cut off in it. A file called just ".o" keeps its name, since
    // the result would be empty.
    char* name = strdup(base_name(path));
    size_t length = strlen(name);
    if (length > 2 && !strcmp(name + length - 2, ".o"))
        name[length - 2] = '\0';
    return name;
}

// NOLINTBEGIN(clang-analyzer-unix.Malloc): the program ends here, and its memory with it
int insmod_main(int argc, char** argv)
{
    const char* program = "insmod";
    u32 flags = 0;
    const char* path = nullptr;
    const char* given_name = nullptr;
    bool understood = true;
    // The loop ends at the first argument it cannot place, such as a second file or an -o with no
    // name after it.
    for (int i = 1; i < argc && understood; i++) {
        if (!strcmp(argv[i], "-k"))
            flags |= MODULE_AUTOCLEAN;
        else if (!strcmp(argv[i], "-o") && i + 1 < argc)
            given_name = argv[++i];
        else if (argv[i][0] != '-' && !path)
            path = argv[i];
        else
            understood = false;
    }
    if (!path || !understood) {
        eprintf("usage: insmod [-k] [-o name] module.o\n");
        return 2;
    }
    object_file object;
    if (!read_whole_file(path, object)) {
        eprintf("%s: cannot read %s: %s\n", program, path, strerror(errno));
        return 1;
    }
    if (const char* error = parse_object(object))
        return complain(program, "%s", error);
    symbol_table table;
    if (!load_kernel_symbols(table))
        return complain(program, "cannot read the kernel's symbols: %s", strerror(errno));

    linked_module linked;
    linked.name = given_name ? given_name : name_of(path);
    const char* missing = nullptr;
    if (const char* error = resolve_outside_symbols(object, linked, table, missing))
        return complain(program, error, missing);
    if (const char* error = lay_out(object, linked))
        return complain(program, "%s", error);

    // From here the module of this name is the one made here, and only it is taken away on a failure.
    long base = kernel_call(call_number::create_module, reinterpret_cast<long>(linked.name), linked.size);
    if (call_failed(base))
        return complain(program, "create_module: %s", strerror(errno));
    linked.base = static_cast<u32>(base);
    if (const char* error = build_image(object, linked, table, flags)) {
        // Gives back what create_module reserved under this name; a failed load would otherwise
        // leave a half-made module behind.
        kernel_call(call_number::delete_module, reinterpret_cast<long>(linked.name));
        return complain(program, "%s", error);
    }
    if (call_failed(kernel_call(call_number::init_module, reinterpret_cast<long>(linked.name),
                                reinterpret_cast<long>(linked.image)))) {
        // Saved because the delete_module call may replace errno.
        int error = errno;
        kernel_call(call_number::delete_module, reinterpret_cast<long>(linked.name));
        return complain(program, "init_module: %s", strerror(error));
    }
    return 0;
}
// NOLINTEND(clang-analyzer-unix.Malloc)

// rmmod -a takes away every module loaded with insmod -k that has gone unused since the last time.
int rmmod_main(int argc, char** argv)
{
    if (argc == 2 && !strcmp(argv[1], "-a")) {
        if (call_failed(kernel_call(call_number::delete_module, 0)))
            return complain("rmmod", "%s", strerror(errno));
        return 0;
    }
    // An option among the names, -a included, gives the usage text before anything is removed.
    bool named = argc > 1;
    for (int i = 1; i < argc; i++)
        named &= argv[i][0] != '-';
    if (!named) {
        eprintf("usage: rmmod name... | rmmod -a\n");
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; i++) {
        if (call_failed(kernel_call(call_number::delete_module, reinterpret_cast<long>(argv[i])))) {
            eprintf("rmmod: %s: %s\n", argv[i], strerror(errno));
            status = 1;
        }
    }
    return status;
}

int lsmod_main(int argc, char**)
{
    if (argc > 1) {
        eprintf("usage: lsmod\n");
        return 2;
    }
    int fd = open("/proc/modules", O_RDONLY);
    if (fd < 0)
        return complain("lsmod", "/proc/modules: %s", strerror(errno));
    printf("Module                  Size  Used by\n");
    char buffer[512];
    int status = 0;
    for (ssize_t got; status == 0 && (got = read(fd, buffer, sizeof buffer)) > 0;)
        if (write_all(1, buffer, got) < 0)
            status = complain("lsmod", "standard output: %s", strerror(errno));
    close(fd);
    return status ? status : finish_output("lsmod", 0);
}

} // namespace

// One program serves as three tools. The name it was run under decides; failing that, the first
// argument does, and the arguments are shifted by one so that each tool finds its own name at
// index 0.
int main(int argc, char** argv, char**)
{
    const char* name = base_name(argv[0]);
    if (!strcmp(name, "rmmod"))
        return rmmod_main(argc, argv);
    if (!strcmp(name, "lsmod"))
        return lsmod_main(argc, argv);
    if (!strcmp(name, "insmod"))
        return insmod_main(argc, argv);
    if (argc > 1) {
        if (!strcmp(argv[1], "rmmod"))
            return rmmod_main(argc - 1, argv + 1);
        if (!strcmp(argv[1], "lsmod"))
            return lsmod_main(argc - 1, argv + 1);
        if (!strcmp(argv[1], "insmod"))
            return insmod_main(argc - 1, argv + 1);
    }
    eprintf("usage: insmod module.o | rmmod name... | lsmod\n");
    return 2;
}
