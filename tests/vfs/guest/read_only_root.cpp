// On a root that its file system will only read, nothing can be written.
#include <runtime/runtime.h>
#include <support/check.h>

int main(int, char**, char**)
{
    CHECK_EQ(kernel_call(call_number::open, long("/new"), O_CREAT | O_WRONLY, 0644), -EROFS);
    CHECK_EQ(kernel_call(call_number::mkdir, long("/dir"), 0755), -EROFS);
    int fd = open("/etc/motd", O_RDONLY);
    CHECK_GE(fd, 0);
    char text[8] = {};
    CHECK_EQ(read(fd, text, sizeof text), 6);
    checks_done();
    for (;;)
        pause();
}
