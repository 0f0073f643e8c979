// Loads firmware files from the root once it is mounted: a whole one, and those refused.
#include <kavro/abi/sched.h>
#include <kavro/core/initcall.h>
#include <kavro/core/sched.h>
#include <kavro/memory/vmalloc.h>
#include <kavro/sound/sound.h>
#include <kavro/vfs/file.h>
#include <kavro/vfs/files_table.h>
#include <support/check.h>

extern "C" pid_t kernel_thread(int (*body)(void*), void* argument, u32 clone_flags);

namespace {

int check_firmware(void*)
{
    // The thread shares init's file-system context, which gets the root when init mounts it.
    for (int tries = 0; tries < 500 && !current->fs->root; tries++)
        sleep_ticks(1);
    for (int tries = 0; tries < 500 && !filp_open("/fw/whole", O_RDONLY, 0); tries++)
        sleep_ticks(1);
    char* image = nullptr;
    CHECK_EQ(mod_firmware_load("/fw/whole", &image), 131072u);
    if (CHECK(image != nullptr)) {
        CHECK_EQ(image[0], 'k');
        CHECK_EQ(image[131071], 'z');
        vfree(image);
    }
    char* untouched = nullptr;
    CHECK_EQ(mod_firmware_load("/fw/too_long", &untouched), 0u);
    CHECK_EQ(mod_firmware_load("/fw/empty", &untouched), 0u);
    CHECK_EQ(mod_firmware_load("/fw/missing", &untouched), 0u);
    CHECK(untouched == nullptr);
    checks_done(0);
    return 0;
}

void start_firmware_checks()
{
    kernel_thread(check_firmware, nullptr, CLONE_FS | CLONE_FILES | CLONE_SIGHAND);
}

INITCALL(start_firmware_checks);

} // namespace
