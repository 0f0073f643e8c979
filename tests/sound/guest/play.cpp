// Runs as init: plays each case's file from /sound through /dev/dsp, one open each, and says when each
// has been played out.
#include <kavro/abi/soundcard.h>
#include <runtime/runtime.h>
#include <sound/cases.h>
#include <support/check.h>

namespace {

// Sized for the widest case: 2500 samples of two 16-bit channels, 10000 bytes.
char data[2500 * 4];

void play(unsigned index, const play_case& each)
{
    NOTE("case", index);
    char path[32];
    snprintf(path, sizeof path, "/sound/%u", index);
    int in = open(path, O_RDONLY);
    if (!CHECK_GE(in, 0))
        return;
    size_t length = each.samples * sample_bytes(each);
    CHECK_EQ(read(in, data, sizeof data), ssize_t(length));
    close(in);

    int dsp = open("/dev/dsp", O_WRONLY);
    if (!CHECK_GE(dsp, 0))
        return;
    // The request overwrites value with the setting the driver took, so it is loaded before each
    // call and compared after it.
    int value = each.format;
    CHECK_EQ(ioctl(dsp, SNDCTL_DSP_SETFMT, reinterpret_cast<unsigned long>(&value)), 0);
    CHECK_EQ(value, each.format);
    value = each.channels;
    CHECK_EQ(ioctl(dsp, SOUND_PCM_WRITE_CHANNELS, reinterpret_cast<unsigned long>(&value)), 0);
    CHECK_EQ(value, each.channels);
    value = each.speed;
    CHECK_EQ(ioctl(dsp, SNDCTL_DSP_SPEED, reinterpret_cast<unsigned long>(&value)), 0);
    CHECK_EQ(value, each.speed);
    // No chunk splits a sample, since 1000 is a multiple of the widest frame, four bytes. 2500
    // bytes go as 1000, 1000 and 500; a short write resumes from done.
    for (size_t done = 0; done < length;) {
        size_t chunk = length - done < 1000 ? length - done : 1000;
        ssize_t written = write(dsp, data + done, chunk);
        if (!CHECK_GT(written, 0))
            break;
        done += written;
    }
    // The close drains the ring, so it must precede the note: the scenario collects the case's
    // blocks once the note appears.
    CHECK_EQ(close(dsp), 0);
    NOTE("played", index);
}

} // namespace

int main(int, char**, char**)
{
    unsigned index = 0;
    for (const play_case& each : play_cases)
        play(index++, each);
    checks_done(0);
    for (;;)
        pause();
}
