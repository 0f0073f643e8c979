// Processes are created, stopped and ended, and their parents learn of it.
#include "process_root.h"

// The guest notes the free pages around two storms of 300; the page-table cache counts as free. The tables
// of the last address space to go may still be lent to a kernel thread, so a few pages may be missing,
// but not one a process.
TEST_F(process_root, fork_exit_and_wait)
{
    std::vector<long long> free_pages;
    on_note = [&](const std::string& note) {
        if (note.starts_with("free pages"))
            free_pages.push_back(std::stoll(note.substr(note.find_first_of("0123456789"))) +
                                 view().read<s32>("pgtable_cache_count"));
    };
    run_guest("lifecycle");
    ASSERT_EQ(free_pages.size(), 2u);
    EXPECT_NEAR(free_pages[1], free_pages[0], 4);
}

TEST_F(process_root, fork_exit_and_wait_with_memory_short)
{
    hardware.ram_megabytes = 4;
    run_guest("lifecycle");
}

TEST_F(process_root, fork_exit_and_wait_with_the_caches_modelled)
{
    hardware.cpu.model_caches = true;
    run_guest("lifecycle");
}

TEST_F(process_root, signals_are_sent_queued_and_delivered)
{
    run_guest("signals");
}

TEST_F(process_root, signals_with_the_caches_modelled)
{
    hardware.cpu.model_caches = true;
    run_guest("signals");
}

TEST_F(process_root, identities_groups_and_limits)
{
    run_guest("identity");
}

TEST_F(process_root, mappings_copy_on_write_and_the_stack)
{
    run_guest("memory");
}

TEST_F(process_root, tracing_and_the_system_call_entry)
{
    run_guest("tracing");
}

TEST_F(process_root, time_of_day_and_interval_timers)
{
    run_guest("timers");
}
