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

// The fork of the guest's child waits for the map while another process has the kernel make the table of
// its first virtual area, which the child then uses. That the table is the first is checked here, while the
// other process sleeps before making it: the kernel's directory has none yet for the start of the range.
TEST_F(process_root, a_child_forked_while_a_kernel_area_table_is_made_reaches_the_area)
{
    constexpr u32 slot_shift = 22, first_area_slot = 0xc0000000 >> slot_shift;
    on_root = [](ext2_volume& root) { root.add_file("/locked", std::string(1 * MB, 'L')); };
    bool checked = false;
    on_note = [&](const std::string& note) {
        if (note != "making the first kernel area")
            return;
        u32 table = view().read(view().address_of("kernel_page_dir") + 4 * first_area_slot);
        EXPECT_EQ(table, view().address_of("invalid_pte_table"));
        checked = true;
    };
    run_guest("kernel_areas");
    EXPECT_TRUE(checked);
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

// The guest notes the time of day at the ends of a sleep; the board's clock says how much time passed.
TEST_F(process_root, time_of_day_and_interval_timers)
{
    struct mark {
        std::string what;
        long long time_of_day;
        duration board;
    };
    std::vector<mark> marks;
    on_note = [&](const std::string& note) {
        if (note.starts_with("board clock: "))
            marks.push_back({note.substr(13, note.find_last_of(' ', note.find_first_of("0123456789")) - 13),
                             std::stoll(note.substr(note.find_first_of("0123456789"))), now()});
    };
    run_guest("timers");
    ASSERT_EQ(marks.size(), 2u);
    auto microseconds = [](duration span) {
        return std::chrono::duration_cast<std::chrono::microseconds>(span).count();
    };

    // A sleep of one second lasts one second and a tick or two, on either clock. The scenario sees the
    // board's time to the millisecond.
    long long slept = microseconds(marks[1].board - marks[0].board);
    long long slept_by_day = marks[1].time_of_day - marks[0].time_of_day;
    EXPECT_GE(slept, 999000);
    EXPECT_LE(slept, 1031000);
    EXPECT_NEAR(slept_by_day, slept, 3000);
}

TEST_F(process_root, shares_by_quanta_and_real_time_first)
{
    run_guest("scheduling");
}

TEST_F(process_root, branches_with_unaligned_delay_slots)
{
    run_guest("branches");
}

TEST_F(process_root, pids_wrap_and_pass_over_those_in_use)
{
    run_guest("pid_wrap", 200s);
}

// The orphan reaper cannot hand its children to itself: its end stops the machine with a message.
TEST_F(process_root, the_end_of_init_stops_the_machine)
{
    boot_guest_as_init("process", "returns");
    EXPECT_EQ(run_to_end(30s), ending::panic) << report();
    EXPECT_NE(log().find("Attempted to kill init!"), std::string::npos) << log();
}
