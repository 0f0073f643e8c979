// For guest programs: a case that runs in a child of its own, so that what it changes of the process (its
// user, its session, its signals) goes with it. The child reports through its checks; the parent checks
// that it ended cleanly.
#pragma once

#include <runtime/runtime.h>
#include <support/check.h>

template <typename Body>
void run_in_child(Body body)
{
    pid_t child = fork();
    if (child == 0) {
        body();
        _exit(0);
    }
    int status = -1;
    CHECK_EQ(waitpid(child, &status, 0), child);
    CHECK_EQ(status, 0);
}
