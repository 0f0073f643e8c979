/*
 * Runs a program on a pseudo terminal and passes bytes between it and the handheld. Both
 * directions also go through note, which rebuilds frames with a separate state for each and hands
 * finished ones to write_record. Without a capture path no file is opened, and note returns at
 * once.
 */
#include <board/host/serial_peer.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace board {
namespace {

constexpr u8 flag = 0x7E;
constexpr u8 escape = 0x7D;
constexpr u8 escaped_bit = 0x20; // flipped in the byte after an escape
constexpr u32 capture_magic = 0xA1B2C3D4;
constexpr u16 capture_version[] = {2, 4};
constexpr u32 longest_captured = 65535;
constexpr u32 link_type_ppp_with_direction = 204; // one byte of direction, then address and control on

// Numbers go out in the host's byte order; readers of the format tell the order from the magic
// number at the front.
void put32(std::FILE* file, u32 value)
{
    std::fwrite(&value, sizeof value, 1, file);
}

void put16(std::FILE* file, u16 value)
{
    std::fwrite(&value, sizeof value, 1, file);
}

} // namespace

serial_peer::serial_peer(const std::vector<std::string>& command, const std::filesystem::path& capture)
{
    if (command.empty())
        throw std::invalid_argument("the serial peer needs a program");
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) || unlockpt(master_))
        throw std::runtime_error(std::string("no pseudo terminal: ") + std::strerror(errno));
    std::string slave = ptsname(master_);
    int slave_fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
    if (slave_fd < 0)
        throw std::runtime_error("cannot open " + slave);
    // Set before the fork, so the program never sees a line that echoes or translates bytes.
    termios raw;
    tcgetattr(slave_fd, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave_fd, TCSANOW, &raw);
    // Lets to_handheld return when nothing is waiting, and makes a full terminal show up as EAGAIN
    // in from_handheld.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);

    std::vector<char*> words;
    words.reserve(command.size() + 1);
    for (const std::string& word : command)
        words.push_back(const_cast<char*>(word.c_str()));
    // execvp finds the end of the list by this null pointer.
    words.push_back(nullptr);
    // The child writes its error number here when it cannot run the program; a successful exec closes it.
    int exec_failure[2];
    if (pipe2(exec_failure, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("cannot start the serial peer: ") + std::strerror(errno));
    child_ = fork();
    if (child_ == 0) {
        // In a session of its own the program does not get the signals of the caller's terminal,
        // such as Ctrl-C.
        setsid();
        dup2(slave_fd, 0);
        dup2(slave_fd, 1);
        if (int quiet = open("/dev/null", O_WRONLY); quiet >= 0)
            dup2(quiet, 2); // its banner and chatter would only clutter the caller's output
        close(slave_fd);
        close(master_);
        execvp(words[0], words.data());
        // Saved at once, before another call can change errno.
        int error = errno;
        (void)!write(exec_failure[1], &error, sizeof error);
        // Leaves without running the parent's exit handlers or flushing its copied stdio buffers.
        _exit(127);
    }
    close(slave_fd);
    // With this end still open in the parent, the read below would never see the end of the pipe
    // after a successful exec.
    close(exec_failure[1]);
    if (child_ < 0) {
        close(exec_failure[0]);
        throw std::runtime_error("cannot start the serial peer");
    }
    int error = 0;
    ssize_t got;
    // Waits for the outcome: no bytes mean that exec closed the pipe, a whole int is the child's
    // error number. A read broken off by a signal is repeated.
    while ((got = read(exec_failure[0], &error, sizeof error)) < 0 && errno == EINTR)
        ;
    close(exec_failure[0]);
    if (got == sizeof error) {
        // Collects the dead child, so that it does not stay behind as a zombie.
        waitpid(child_, nullptr, 0);
        child_ = -1;
        throw std::runtime_error("cannot run the serial peer " + command[0] + ": " + std::strerror(error));
    }

    if (!capture.empty()) {
        capture_ = std::fopen(capture.c_str(), "wb");
        if (!capture_)
            throw std::runtime_error("cannot write " + capture.string());
        // The order and widths of these fields are the file format's header, 24 bytes in all.
        put32(capture_, capture_magic);
        put16(capture_, capture_version[0]);
        put16(capture_, capture_version[1]);
        put32(capture_, 0); // the time zone, in UTC
        put32(capture_, 0); // the accuracy of the times
        put32(capture_, longest_captured);
        put32(capture_, link_type_ppp_with_direction);
    }
}

serial_peer::~serial_peer()
{
    if (capture_)
        std::fclose(capture_);
    if (child_ > 0) {
        kill(child_, SIGTERM);
        waitpid(child_, nullptr, 0);
    }
    if (master_ >= 0)
        close(master_);
}

void serial_peer::from_handheld(u8 byte, duration now)
{
    note(outbound_, byte, true, now);
    // A full terminal is retried every 100 microseconds of host time, while simulated time stands
    // still. Any other error gives the byte up.
    while (write(master_, &byte, 1) < 0 && errno == EAGAIN)
        usleep(100);
}

std::string serial_peer::to_handheld(duration now)
{
    std::string got;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(master_, buffer, sizeof buffer);
        // Covers both an empty line and a failed read; what was gathered before is still returned.
        if (n <= 0)
            break;
        got.append(buffer, n);
    }
    for (char c : got)
        note(inbound_, u8(c), false, now);
    return got;
}

// The bytes 7E FF 7D 23 7E give the frame FF 03, since 0x23 with the escaped bit flipped is 0x03.
void serial_peer::note(deframer& side, u8 byte, bool outbound, duration now)
{
    if (!capture_)
        return;
    if (byte == flag) {
        // Flags in a row leave empty frames, which are skipped. An escape right before a flag
        // aborts the frame, so it is dropped too.
        if (!side.frame.empty() && !side.escaped)
            write_record(side.frame, outbound, now);
        side.frame.clear();
        side.escaped = false;
    } else if (byte == escape) {
        side.escaped = true;
    } else {
        side.frame.push_back(side.escaped ? byte ^ escaped_bit : byte);
        side.escaped = false;
    }
}

void serial_peer::write_record(const std::vector<u8>& frame, bool outbound, duration now)
{
    auto micro = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    constexpr auto per_second = std::micro::den;
    // 1.5 seconds are stored as 1 and 500000.
    put32(capture_, u32(micro / per_second));
    put32(capture_, u32(micro % per_second));
    // The captured length and the original length are equal because nothing is cut; the extra byte
    // is the direction.
    put32(capture_, u32(frame.size() + 1));
    put32(capture_, u32(frame.size() + 1));
    u8 direction = outbound ? 1 : 0; // sent by the handheld, or received
    std::fwrite(&direction, 1, 1, capture_);
    std::fwrite(frame.data(), 1, frame.size(), capture_);
    // Makes each record readable in the file while the machine still runs.
    std::fflush(capture_);
}

} // namespace board
