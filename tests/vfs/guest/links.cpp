// Nested symbolic links on a cold cache: the volume was made with them, and nothing has looked at them yet.
#include "calls.h"

#include <runtime/runtime.h>
#include <support/check.h>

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

    // Links reached through links in the middle of a path nest too.
    CHECK_EQ(stat("/links/d31/target", &record), 0);
    CHECK_EQ(outcome(stat("/links/d32/target", &record)), -ELOOP);

    char text[16] = {};
    CHECK_EQ(readlink("/links/l1", text, 4), 4);
    CHECK_EQ(memcmp(text, "/lin\0", 5), 0);
    CHECK_EQ(readlink("/links/l1", text, sizeof text), 9);
    CHECK_EQ(strcmp(text, "/links/l0"), 0);
    checks_done();
    for (;;)
        pause();
}
