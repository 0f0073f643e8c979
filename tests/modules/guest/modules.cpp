// Loads, questions and unloads modules: first with headers built by hand, which the kernel must refuse
// without a trace, then with the loader and two modules of which one needs the other.
#include <kavro/abi/errno.h>
#include <kavro/abi/module.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/whole_file.h>

namespace {

long as_long(const void* pointer)
{
    return reinterpret_cast<long>(pointer);
}

long create(const char* name, u32 size)
{
    return kernel_call(call_number::create_module, as_long(name), size);
}

long init(const char* name, const void* image)
{
    return kernel_call(call_number::init_module, as_long(name), as_long(image));
}

long remove(const char* name)
{
    return kernel_call(call_number::delete_module, as_long(name));
}

long query(const char* name, int which, void* buffer, u32 size, u32* ret)
{
    return kernel_call(call_number::query_module, as_long(name), which, as_long(buffer), size, as_long(ret));
}

// The whole text of a file, which must fit.
const char* slurp(const char* path)
{
    static char text[16384];
    CHECK_GE(read_whole(path, text), 0);
    return text;
}

bool same_text(const char* a, const char* b)
{
    return strcmp(a, b) == 0;
}

int run(const char* program, const char* argument)
{
    pid_t child = fork();
    if (child == 0) {
        char* argv[] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};
        char* envp[] = {nullptr};
        execve(program, argv, envp);
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

constexpr u32 bad_size = 4096;

// An image in the place that create_module gave, with a header that each case then spoils.
struct test_image {
    module_image_header header;
    char name[8];
    u8 body[bad_size - sizeof(module_image_header) - 8];
};

void build_good_image(test_image& image, u32 base)
{
    memset(&image, 0, sizeof image);
    image.header.size_of_struct = sizeof(module_image_header);
    image.header.name = base + sizeof(module_image_header);
    image.header.size = bad_size;
    strcpy(image.name, "bad");
}

void refuses_corrupt_headers()
{
    CHECK_EQ(create("bad", sizeof(module_image_header) + 3), -EINVAL); // no room for the terminator
    CHECK_EQ(create("", 100), -EINVAL);
    CHECK_EQ(create(reinterpret_cast<const char*>(16), 100), -EFAULT);
    long base = create("bad", bad_size);
    CHECK_GE(static_cast<unsigned long>(base), 0xc0000000ul);
    CHECK_EQ(create("bad", bad_size), -EEXIST);
    CHECK_EQ(init("nothing", nullptr), -ENOENT);
    const char* before = strdup(slurp("/proc/modules"));
    CHECK(strstr(before, "bad") == before);
    CHECK(strstr(before, " (uninitialized)\n") != nullptr);

    u32 at = static_cast<u32>(base);
    u32 past = at + bad_size;
    struct spoil {
        const char* what;
        void (*apply)(test_image& image, u32 base, u32 past);
    };
    static const spoil cases[] = {
        {"header too small", [](test_image& i, u32, u32) { i.header.size_of_struct = 59; }},
        {"header too large", [](test_image& i, u32, u32) { i.header.size_of_struct = 137; }},
        {"size below the record", [](test_image& i, u32, u32) { i.header.size = 10; }},
        {"size above the created one", [](test_image& i, u32, u32) { i.header.size = bad_size + 1; }},
        {"name before the body", [](test_image& i, u32 b, u32) { i.header.name = b; }},
        {"name past the end", [](test_image& i, u32, u32 p) { i.header.name = p - 2; }},
        {"symbols past the end",
         [](test_image& i, u32 b, u32) {
             i.header.nsyms = 0x20000000;
             i.header.syms = b + 80;
         }},
        {"dependencies past the end",
         [](test_image& i, u32 b, u32) {
             i.header.ndeps = 400;
             i.header.deps = b + 80;
         }},
        {"init outside", [](test_image& i, u32, u32 p) { i.header.init = p; }},
        {"cleanup outside", [](test_image& i, u32 b, u32) { i.header.cleanup = b + 4; }},
        {"exception table reversed",
         [](test_image& i, u32 b, u32) {
             i.header.ex_table_start = b + 96;
             i.header.ex_table_end = b + 88;
         }},
        {"exception table of odd length",
         [](test_image& i, u32 b, u32) {
             i.header.ex_table_start = b + 88;
             i.header.ex_table_end = b + 92;
         }},
        {"running flag", [](test_image& i, u32, u32) { i.header.flags = MODULE_RUNNING; }},
        {"can_unload outside", [](test_image& i, u32, u32 p) { i.header.can_unload = p + 8; }},
        {"renamed", [](test_image& i, u32, u32) { strcpy(i.name, "odd"); }},
        {"self dependency",
         [](test_image& i, u32 b, u32) {
             i.header.ndeps = 1;
             i.header.deps = b + 80;
             auto* dependency = reinterpret_cast<module_image_dependency*>(i.body);
             dependency->needed = b;
         }},
        {"dependency on no module",
         [](test_image& i, u32 b, u32) {
             i.header.ndeps = 1;
             i.header.deps = b + 80;
             auto* dependency = reinterpret_cast<module_image_dependency*>(i.body);
             dependency->needed = b + 200;
         }},
    };
    static test_image image;
    for (const spoil& each : cases) {
        build_good_image(image, at);
        each.apply(image, at, past);
        long result = init("bad", &image);
        NOTE(each.what, result);
        CHECK_EQ(result, -EINVAL);
        CHECK(same_text(slurp("/proc/modules"), before));
    }
    CHECK_EQ(init("bad", reinterpret_cast<void*>(16)), -EFAULT);
    CHECK(same_text(slurp("/proc/modules"), before));

    // The name that create_module stored survives the failures, so the good image still loads.
    build_good_image(image, at);
    CHECK_EQ(init("bad", &image), 0);
    CHECK_EQ(init("bad", &image), -EBUSY);
    CHECK(strstr(slurp("/proc/modules"), "   0 (unused)\n") != nullptr);
    CHECK_EQ(remove("bad"), 0);
    CHECK_EQ(remove("bad"), -ENOENT);
    CHECK(same_text(slurp("/proc/modules"), ""));
}

void names_are(const char* buffer, u32 count, const char* first, const char* second)
{
    CHECK_EQ(count, second ? 2 : 1);
    CHECK(same_text(buffer, first));
    if (second)
        CHECK(same_text(buffer + strlen(first) + 1, second));
}

void loads_two_dependent_modules()
{
    CHECK_EQ(run("/bin/insmod", "/lib/provider.o"), 0);
    CHECK_EQ(run("/bin/insmod", "/lib/consumer.o"), 0);
    const char* listing = slurp("/proc/modules");
    NOTE(listing);
    CHECK(strstr(listing, "consumer ") == listing);
    CHECK(strstr(listing, "\nprovider ") != nullptr);
    CHECK(strstr(listing, "[consumer]\n") != nullptr);

    char buffer[512];
    u32 ret = 0;
    CHECK_EQ(query(nullptr, 0, nullptr, 0, &ret), 0);
    CHECK_EQ(query(nullptr, QM_MODULES, buffer, 0, &ret), -ENOSPC);
    CHECK_EQ(ret, sizeof "consumer" + sizeof "provider");
    CHECK_EQ(query(nullptr, QM_MODULES, buffer, sizeof buffer, &ret), 0);
    names_are(buffer, ret, "consumer", "provider");
    CHECK_EQ(query("consumer", QM_DEPS, buffer, sizeof buffer, &ret), 0);
    names_are(buffer, ret, "provider", nullptr);
    CHECK_EQ(query("provider", QM_REFS, buffer, sizeof buffer, &ret), 0);
    names_are(buffer, ret, "consumer", nullptr);
    CHECK_EQ(query(nullptr, QM_DEPS, buffer, sizeof buffer, &ret), -EINVAL);
    CHECK_EQ(query("provider", 9, buffer, sizeof buffer, &ret), -EINVAL);
    CHECK_EQ(query("nobody", QM_INFO, buffer, sizeof buffer, &ret), -ENOENT);
    CHECK_EQ(query("provider", QM_INFO, buffer, 8, &ret), -ENOSPC);
    CHECK_EQ(ret, 16);
    CHECK_EQ(query("provider", QM_INFO, buffer, sizeof buffer, &ret), 0);
    module_info_record info;
    memcpy(&info, buffer, sizeof info);
    CHECK_GE(info.address, 0xc0000000u);
    CHECK_EQ(info.flags & MODULE_RUNNING, MODULE_RUNNING);
    CHECK_EQ(query("provider", QM_SYMBOL, buffer, sizeof buffer, &ret), 0);
    CHECK_EQ(ret, 2);
    u32 records[4];
    memcpy(records, buffer, sizeof records);
    const char* first = buffer + records[1];
    const char* second = buffer + records[3];
    CHECK((same_text(first, "provider_total") && same_text(second, "provider_add")) ||
          (same_text(first, "provider_add") && same_text(second, "provider_total")));
    CHECK_EQ(query("provider", QM_SYMBOL, buffer, 4, &ret), -ENOSPC);

    // kcore shows the module's memory where its area lies: the exported count, as the consumer left it.
    u32 total_address = same_text(first, "provider_total") ? records[0] : records[2];
    int core = open("/proc/kcore", O_RDONLY);
    CHECK_GE(core, 0);
    u32 load[8];
    CHECK_EQ(pread(core, load, sizeof load, 52 + 32), 32);
    int total = 0;
    CHECK_EQ(pread(core, &total, sizeof total, load[1] + (total_address - 0x80000000u)), 4);
    CHECK_EQ(total, 42);
    close(core);

    // Each live module's record comes first, then its symbols; the kernel's, named "#", comes last.
    long symbols = kernel_call(call_number::get_kernel_syms, 0);
    CHECK_GT(symbols, 4);
    static kernel_symbol_record records_out[512];
    CHECK_LE(symbols, 512);
    CHECK_EQ(kernel_call(call_number::get_kernel_syms, as_long(records_out)), symbols);
    CHECK(same_text(records_out[0].name, "#consumer"));
    CHECK(same_text(records_out[1].name, "consumer_seen"));
    CHECK(same_text(records_out[2].name, "#provider"));
    CHECK(same_text(records_out[5].name, "#"));
    CHECK(same_text(records_out[6].name, "printk"));

    // For the judge outside, which compares it with the image's own symbols.
    const char* text = slurp("/proc/ksyms");
    int copy = open("/ksyms", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CHECK_EQ(write(copy, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
    close(copy);

    // Unloads that the kernel refuses fail and say why (the scenario reads what they said).
    CHECK_NE(run("/bin/rmmod", "provider"), 0);
    CHECK_NE(run("/bin/rmmod", "nope"), 0);

    static module_image_header running_image;
    CHECK_EQ(init("provider", &running_image), -EBUSY);
    CHECK_EQ(remove("provider"), -EBUSY);
    CHECK_EQ(run("/bin/rmmod", "consumer"), 0);
    CHECK(strstr(slurp("/proc/modules"), "[consumer]") == nullptr);
    CHECK_EQ(run("/bin/rmmod", "provider"), 0);
    CHECK(same_text(slurp("/proc/modules"), ""));

    // The clean-up pass takes an autoclean module once it has been used and nothing needs it any more.
    pid_t child = fork();
    if (child == 0) {
        char* argv[] = {const_cast<char*>("/bin/insmod"), const_cast<char*>("-k"),
                        const_cast<char*>("/lib/provider.o"), nullptr};
        char* envp[] = {nullptr};
        execve(argv[0], argv, envp);
        _exit(127);
    }
    int status = -1;
    waitpid(child, &status, 0);
    CHECK_EQ(status, 0);
    CHECK(strstr(slurp("/proc/modules"), " (autoclean) (unused)\n") != nullptr);
    CHECK_EQ(remove(nullptr), 0);
    CHECK(strstr(slurp("/proc/modules"), "provider") != nullptr);
    CHECK_EQ(run("/bin/insmod", "/lib/consumer.o"), 0);
    CHECK_EQ(run("/bin/rmmod", "consumer"), 0);
    CHECK(strstr(slurp("/proc/modules"), " (autoclean)\n") != nullptr);
    CHECK_EQ(remove(nullptr), 0);
    CHECK(same_text(slurp("/proc/modules"), ""));

    // A module whose start-up fails is refused, and leaves no reference in the module it needed.
    CHECK_EQ(run("/bin/insmod", "/lib/provider.o"), 0);
    // A second load of a loaded module fails, and leaves the one loaded as it was.
    CHECK_NE(run("/bin/insmod", "/lib/provider.o"), 0);
    listing = slurp("/proc/modules");
    CHECK(strstr(listing, "provider ") == listing);
    CHECK_NE(run("/bin/insmod", "/lib/refuser.o"), 0);
    CHECK(strstr(slurp("/proc/modules"), "[") == nullptr);
    u32 count = 1;
    CHECK_EQ(query("provider", QM_REFS, buffer, sizeof buffer, &count), 0);
    CHECK_EQ(count, 0);
    CHECK_EQ(run("/bin/rmmod", "provider"), 0);
    CHECK(same_text(slurp("/proc/modules"), ""));
}

} // namespace

int main(int, char**, char**)
{
    refuses_corrupt_headers();
    loads_two_dependent_modules();
    checks_done();
    return 0;
}
