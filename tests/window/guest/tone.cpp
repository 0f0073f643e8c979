// Plays two blocks of a square wave, 8-bit at 8000 Hz, and lets it drain.
#include <kavro/abi/soundcard.h>
#include <runtime/runtime.h>

int main(int, char**, char**)
{
    int dsp = open("/dev/dsp", O_WRONLY, 0);
    if (dsp < 0) {
        perror("open");
        return 1;
    }
    int format = AFMT_U8, speed = 8000;
    if (ioctl(dsp, SNDCTL_DSP_SETFMT, reinterpret_cast<unsigned long>(&format)) != 0 ||
        ioctl(dsp, SNDCTL_DSP_SPEED, reinterpret_cast<unsigned long>(&speed)) != 0) {
        perror("ioctl");
        return 1;
    }
    static u8 wave[2048];
    // Sixteen samples high, then sixteen low, make a period of 32, or 250 Hz at 8000 Hz. The
    // levels lie 64 either side of the silent 0x80, and 2048 samples hold 64 whole periods, so
    // half are high.
    for (size_t i = 0; i < sizeof wave; i++)
        wave[i] = i / 16 % 2 ? 0x40 : 0xc0;
    if (write(dsp, wave, sizeof wave) != ssize_t(sizeof wave) || close(dsp) != 0) {
        perror("write");
        return 1;
    }
    return 0;
}
