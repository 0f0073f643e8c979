// Runs as init: the dsp, audio, mixer and status devices around one playing writer. The scenario judges
// what the speaker gave.
#include <kavro/abi/soundcard.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

namespace {

char tone[3000];

int request(int fd, unsigned number, int value)
{
    int argument = value;
    if (ioctl(fd, number, reinterpret_cast<unsigned long>(&argument)) < 0)
        return -errno;
    return argument;
}

bool status_contains(const char* text)
{
    int fd = open("/dev/sndstat", O_RDONLY);
    if (!CHECK_GE(fd, 0))
        return false;
    static char status[600];
    memset(status, 0, sizeof status);
    ssize_t got = read(fd, status, sizeof status - 1);
    CHECK_GT(got, 0);
    CHECK_EQ(read(fd, status + got, 10), 0);
    close(fd);
    bool found = strstr(status, text) != nullptr;
    if (!found)
        NOTE(status);
    return found;
}

// Before any writer: the status text, a reset with no ring, and the requests.
void before_any_writer()
{
    CHECK(status_contains("Vr41xx DMA sound driver:\n\tsound.format = 0x8 (unsigned 8 bit)\n"
                          "\tsound.speed = 8000Hz (phys. 8000Hz)\n\tsound.stereo = 0x0 (mono)\n"
                          "\tsq.block_size = 0 sq.max_count = 0 sq.max_active = 0\n"));
    int reader = open("/dev/dsp", O_RDONLY);
    if (!CHECK_GE(reader, 0))
        return;
    CHECK_EQ(ioctl(reader, SNDCTL_DSP_RESET, 0), 0);
    CHECK_EQ(lseek(reader, 0, SEEK_SET), -1);
    CHECK_EQ(errno, ESPIPE);
    // Every format but the ADPCM one, which is only asked for and refused.
    constexpr int formats =
        AFMT_MU_LAW | AFMT_A_LAW | AFMT_U8 | AFMT_S16_LE | AFMT_S16_BE | AFMT_S8 | AFMT_U16_LE | AFMT_U16_BE;
    CHECK_EQ(request(reader, SNDCTL_DSP_GETFMTS, 0), formats);
    CHECK_EQ(request(reader, SNDCTL_DSP_SETFRAGMENT, 0), -EINVAL);
    CHECK_EQ(request(reader, SNDCTL_DSP_SUBDIVIDE, 0), -EINVAL);
    constexpr unsigned unknown_request = ioctl_read_write<int>('P', 0x77); // in the DSP's group
    CHECK_EQ(request(reader, unknown_request, 0), -EINVAL);
    CHECK_EQ(request(reader, OSS_GETVERSION, 0), 0x030802);
    CHECK_EQ(request(reader, SOUND_MIXER_READ_DEVMASK, 7), 0);
    CHECK_EQ(request(reader, SNDCTL_DSP_SETFMT, AFMT_IMA_ADPCM), AFMT_S8);
    CHECK_EQ(request(reader, SNDCTL_DSP_SPEED, 16000), 16000);
    CHECK_EQ(request(reader, SOUND_PCM_WRITE_CHANNELS, 2), 2);
    CHECK_EQ(request(reader, SOUND_PCM_WRITE_CHANNELS, 0), 2);
    CHECK(status_contains("sound.format = 0x40 (signed 8 bit)\n\tsound.speed = 16000Hz (phys. 16000Hz)\n"
                          "\tsound.stereo = 0x1 (stereo)\n"));
    // The dsp's own settings last from one open to the next; audio starts each open afresh.
    close(reader);
    reader = open("/dev/dsp", O_RDONLY);
    CHECK(status_contains("sound.format = 0x40 (signed 8 bit)\n"));
    close(reader);
    reader = open("/dev/audio", O_RDONLY);
    CHECK(status_contains("sound.format = 0x1 (mu-law)\n\tsound.speed = 8000Hz (phys. 8000Hz)\n"
                          "\tsound.stereo = 0x0 (mono)\n"));
    close(reader);
    reader = open("/dev/dsp", O_RDONLY);
    CHECK_EQ(request(reader, SNDCTL_DSP_SETFMT, AFMT_U8), AFMT_U8);
    CHECK_EQ(request(reader, SNDCTL_DSP_SPEED, 8000), 8000);
    CHECK_EQ(request(reader, SNDCTL_DSP_STEREO, 0), 0);
    close(reader);

    int mixer = open("/dev/mixer", O_RDONLY);
    if (CHECK_GE(mixer, 0)) {
        mixer_info info;
        memset(&info, 0xff, sizeof info);
        CHECK_EQ(request(mixer, SOUND_MIXER_WRITE_VOLUME, 50), 0);
        CHECK_EQ(ioctl(mixer, SOUND_MIXER_INFO, reinterpret_cast<unsigned long>(&info)), 0);
        CHECK_EQ(strcmp(info.id, "VR41XX"), 0);
        CHECK_EQ(strcmp(info.name, "VR41XX"), 0);
        CHECK_EQ(info.modify_counter, 2); // the unknown dsp request above had the write bit too
        CHECK_EQ(info.fillers[9], 0);
        CHECK_EQ(request(mixer, SNDCTL_DSP_SYNC, 0), -EINVAL);
        close(mixer);
    }
}

// Kinds 4 and 5 are served by the card's dsp; a minor that no unit serves is no device.
void minors()
{
    struct minor_case {
        const char* path;
        unsigned minor;
        int error;
    };
    constexpr minor_case cases[] = {{"/tmp/dsp5", 5, 0},
                                    {"/tmp/mixer1", 16, ENODEV},
                                    {"/tmp/dsp1", 19, ENODEV},
                                    {"/tmp/midi", 2, ENODEV}};
    for (const minor_case& each : cases) {
        NOTE(each.path);
        CHECK_EQ(mknod(each.path, S_IFCHR | 0666, make_dev(14, each.minor)), 0);
        int fd = open(each.path, O_RDONLY);
        CHECK_EQ(fd < 0 ? errno : 0, each.error);
        if (fd >= 0)
            close(fd);
    }
}

// Gives the milliseconds since the first call.
long milliseconds()
{
    static timeval start;
    timeval now;
    gettimeofday(&now, nullptr);
    if (!start.tv_sec)
        start = now;
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_usec - start.tv_usec) / 1000;
}

// A second writer is refused when it will not wait, and otherwise waits for the first to close.
void second_writer(int writer)
{
    CHECK_EQ(open("/dev/dsp", O_WRONLY | O_NONBLOCK), -1);
    CHECK_EQ(errno, EBUSY);
    milliseconds();
    pid_t child = fork();
    if (child == 0) {
        close(writer); // the first writer's file is the parent's to close
        int fd = open("/dev/dsp", O_WRONLY);
        long opened = milliseconds();
        CHECK_GE(fd, 0);
        CHECK_GE(opened, 300);
        close(fd);
        _exit(0);
    }
    sleep_ms(300);
    CHECK_EQ(close(writer), 0);
    int status = 0;
    CHECK_EQ(waitpid(child, &status, 0), child);
}

} // namespace

int main(int, char**, char**)
{
    before_any_writer();
    minors();

    // mu-law through audio: a reader's open and a mixer's close must not disturb it.
    int writer = open("/dev/audio", O_WRONLY);
    if (CHECK_GE(writer, 0)) {
        memset(tone, 0x9f, sizeof tone);
        CHECK_EQ(write(writer, tone, 1500), 1500);
        int reader = open("/dev/dsp", O_RDONLY);
        CHECK_GE(reader, 0);
        close(reader);
        int mixer = open("/dev/mixer", O_RDONLY);
        close(mixer);
        CHECK_EQ(write(writer, tone, 1500), 1500);
        CHECK_EQ(ioctl(writer, SNDCTL_DSP_SYNC, 0), 0);
        NOTE("first tone");

        // After a reset the next writes play, and the close drains them.
        CHECK_EQ(ioctl(writer, SNDCTL_DSP_RESET, 0), 0);
        memset(tone, 0x1f, sizeof tone);
        CHECK_EQ(write(writer, tone, sizeof tone), ssize_t(sizeof tone));
        CHECK_EQ(ioctl(writer, SNDCTL_DSP_SYNC, 0), 0);
        NOTE("second tone");

        // A partial sample is not taken.
        CHECK_EQ(request(writer, SNDCTL_DSP_SETFMT, AFMT_S16_LE), AFMT_S16_LE);
        CHECK_EQ(write(writer, tone, 1), 0);
        // The hardware's settings follow only at the next start, so the block holds half the samples.
        CHECK_EQ(request(writer, SNDCTL_DSP_GETBLKSIZE, 0), 4096);
        second_writer(writer);
    }
    CHECK(status_contains("sq.block_size = 2048 sq.max_count = 64 sq.max_active = 64\n\tsq.count = 0"));

    // A writer that will not wait fills the ring, and is then told to come back.
    int hurried = open("/dev/dsp", O_WRONLY | O_NONBLOCK);
    if (CHECK_GE(hurried, 0)) {
        CHECK_EQ(request(hurried, SNDCTL_DSP_SPEED, 44100), 44100);
        static char ramp[70000];
        memset(ramp, 0x40, sizeof ramp);
        CHECK_EQ(write(hurried, ramp, sizeof ramp), 64 * 1024);
        CHECK_EQ(write(hurried, ramp, sizeof ramp), -1);
        CHECK_EQ(errno, EAGAIN);
        CHECK_EQ(close(hurried), 0);
    }

    // A rate the unit lacks is kept and reported, and plays at 8000 Hz.
    int odd = open("/dev/dsp", O_WRONLY);
    if (CHECK_GE(odd, 0)) {
        CHECK_EQ(request(odd, SNDCTL_DSP_SPEED, 16000), 16000);
        CHECK_EQ(request(odd, SNDCTL_DSP_SPEED, -1), 16000);
        memset(tone, 0x40, 1024);
        CHECK_EQ(write(odd, tone, 1024), 1024);
        CHECK_EQ(close(odd), 0);
    }
    checks_done(0);
    for (;;)
        pause();
}
