// Nested symbolic links on a cold cache: the volume was made with them, and nothing has looked at them yet.

#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

int main(int, char**, char**)
{
    stat_record record;
    CHECK_EQ(stat("/links/l31", &record), 0);
    CHECK_EQ(record.st_size, 6);
    CHECK_EQ(outcome(stat("/links/l32", &record)), -ELOOP);
    CHECK_EQ(lstat("/links/l32", &record), 0);
    CHECK_EQ(outcome(stat("/links/loop", &record)), -ELOOP);
    CHECK_EQ(outcome(stat("/links/l31/", &record)), -ENOTDIR);
    CHECK_EQ(outcome(open("/links/l32", O_RDONLY)), -ELOOP);

    CHECK_EQ(stat("/links/p31", &record), 0);
    CHECK_EQ(record.st_size, 6);
    CHECK_EQ(outcome(stat("/links/p32", &record)), -ELOOP);
    CHECK_EQ(lstat("/links/p32", &record), 0);
    CHECK_GT(record.st_size, 80);

    // Links reached through links in the middle of a path nest too.
    CHECK_EQ(stat("/links/d31/target", &record), 0);
    CHECK_EQ(outcome(stat("/links/d32/target", &record)), -ELOOP);

    char text[16] = {};
    CHECK_EQ(readlink("/links/l1", text, 4), 4);
    CHECK_EQ(memcmp(text, "/lin\0", 5), 0);
    CHECK_EQ(readlink("/links/l1", text, sizeof text), 9);
    CHECK_EQ(strcmp(text, "/links/l0"), 0);

    // Links made of links, each nested no deeper than allowed but together without end: a killed walker
    // stops, and others get the processor meanwhile.
    pid_t walker = fork();
    if (walker == 0) {
        stat("/bomb/b24", &record);
        _exit(0);
    }
    CHECK_GT(walker, 0);
    CHECK_EQ(sleep(1), 0u);
    CHECK_EQ(kill(walker, SIGKILL), 0);
    int status = 0;
    CHECK_EQ(waitpid(walker, &status, 0), walker);
    CHECK_EQ(status & 0x7f, SIGKILL);
    checks_done();
    for (;;)
        pause();
}
