// `kavro run` takes the host's terminal for the serial line, and gives it back as it found it.
#include <support/scenario.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// What arrives on the terminal until the text shows or the host's seconds run out.
bool read_until(int fd, std::string& seen, std::string_view text, int seconds)
{
    for (int waited = 0; seen.find(text) == std::string::npos;) {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) {
            if (++waited > seconds * 10)
                return false;
            continue;
        }
        char chunk[512];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        seen.append(chunk, n);
    }
    return true;
}

bool same_settings(const ::termios& a, const ::termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

TEST(host_terminal, is_left_as_it_was_found)
{
    fs::path card = fs::temp_directory_path() / ("kavro-card-" + std::to_string(getpid()) + ".img");
    fs::path handheld = build_folder() / "handheld";
    int master = -1;
    pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(handheld.c_str(), "handheld", "run", "--card", card.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::termios before = {};
    ASSERT_EQ(tcgetattr(master, &before), 0);

    std::string seen;
    bool prompted = read_until(master, seen, "# ", 120);
    EXPECT_TRUE(prompted) << seen;
    ::termios during = {};
    tcgetattr(master, &during);
    EXPECT_FALSE(same_settings(before, during)) << "the line was not taken over";
    if (prompted)
        ASSERT_EQ(write(master, "poweroff\r", 9), 9);
    read_until(master, seen, "\x04never", 30);

    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ::termios after = {};
    ASSERT_EQ(tcgetattr(master, &after), 0);
    EXPECT_TRUE(same_settings(before, after));
    close(master);
    fs::remove(card);
}

} // namespace
