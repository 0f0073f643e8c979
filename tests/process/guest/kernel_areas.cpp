// A child whose fork waits for its parent's map while another process has the kernel make the page table
// of its first virtual area: the child, once it runs, reaches memory in that area.
//
// A thread of the parent locks a file's pages in memory, holding the map while it reads them from the
// card; the fork waits for the map with the child's page directory already made. Meanwhile a second
// process takes a descriptor number high enough that its slots are kernel virtual memory, the first there
// has been. The scenario checks, while the second process sleeps between its note and its call, that the
// kernel has no such table yet.
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/child.h>
#include <support/guest_calls.h>

namespace {

constexpr const char* locked_file = "/locked";
constexpr size_t locked_size = 1024 * 1024; // its reading outlasts both sleeps below by far
constexpr long fork_after_ms = 20, note_after_ms = 60, area_after_note_ms = 20;
constexpr int high_descriptor = 2000; // its slots take more than a page

alignas(8) char thread_stack[8192];

int made[2]; // a byte in the pipe says that the kernel area has been made
void* mapping;

int lock_the_file(void*)
{
    CHECK_EQ(mlock(mapping, locked_size), 0);
    // The area was made while this thread held the map, so while the fork waited for it.
    char byte = 0;
    CHECK_EQ(read(made[0], &byte, 1), 1);
    return 0;
}

void take_a_high_descriptor()
{
    CHECK_EQ(dup2(0, high_descriptor), high_descriptor);
    CHECK_EQ(close(high_descriptor), 0);
}

void a_child_forked_while_the_first_kernel_area_is_made_reaches_it()
{
    int file = open(locked_file, O_RDONLY);
    CHECK_GE(file, 0);
    mapping = mmap(nullptr, locked_size, PROT_READ, MAP_PRIVATE, file, 0);
    CHECK_NE(reinterpret_cast<long>(mapping), -1);
    CHECK_EQ(pipe(made), 0);
    CHECK_EQ(fcntl(made[0], F_SETFL, O_NONBLOCK), 0);

    pid_t maker = fork();
    if (maker == 0) {
        sleep_ms(note_after_ms);
        NOTE("making the first kernel area");
        sleep_ms(area_after_note_ms);
        take_a_high_descriptor();
        CHECK_EQ(write(made[1], "!", 1), 1);
        _exit(0);
    }
    pid_t locker =
        spawn_thread(lock_the_file, thread_stack + sizeof thread_stack, CLONE_VM | SIGCHLD, nullptr);
    CHECK_GT(locker, 0);
    sleep_ms(fork_after_ms);
    run_in_child(take_a_high_descriptor);
    wait_for_clean_exit(maker);
    wait_for_clean_exit(locker);
    close(file);
}

} // namespace

int main(int, char**, char**)
{
    a_child_forked_while_the_first_kernel_area_is_made_reaches_it();
    checks_done();
    return 0;
}
