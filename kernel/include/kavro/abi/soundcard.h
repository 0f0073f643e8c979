// The digital-audio and mixer requests, and the sample formats, as programs use them.
#pragma once

#include <kavro/abi/ioctl.h>

// Defines the Open Sound System numbers by which programs set up digital audio and query or change
// a mixer. Each sample format is one bit, so a set of supported formats fits in one int. Audio
// requests use group 'P' and mixer requests group 'M', and a request number also encodes the
// direction and size of its argument.
inline constexpr int AFMT_MU_LAW = 0x1;
inline constexpr int AFMT_A_LAW = 0x2;
inline constexpr int AFMT_IMA_ADPCM = 0x4;
inline constexpr int AFMT_U8 = 0x8;
inline constexpr int AFMT_S16_LE = 0x10;
inline constexpr int AFMT_S16_BE = 0x20;
inline constexpr int AFMT_S8 = 0x40;
inline constexpr int AFMT_U16_LE = 0x80;
inline constexpr int AFMT_U16_BE = 0x100;

inline constexpr unsigned SNDCTL_DSP_RESET = ioctl_none('P', 0);
inline constexpr unsigned SNDCTL_DSP_SYNC = ioctl_none('P', 1);
// Read-write because the program passes the rate that it wants and gets back the one in effect,
// which may differ.
inline constexpr unsigned SNDCTL_DSP_SPEED = ioctl_read_write<int>('P', 2);
inline constexpr unsigned SNDCTL_DSP_STEREO = ioctl_read_write<int>('P', 3);
inline constexpr unsigned SNDCTL_DSP_GETBLKSIZE = ioctl_read_write<int>('P', 4);
inline constexpr unsigned SNDCTL_DSP_SETFMT = ioctl_read_write<int>('P', 5);
inline constexpr unsigned SOUND_PCM_WRITE_CHANNELS = ioctl_read_write<int>('P', 6);
inline constexpr unsigned SNDCTL_DSP_POST = ioctl_none('P', 8);
inline constexpr unsigned SNDCTL_DSP_SUBDIVIDE = ioctl_read_write<int>('P', 9);
// The high half of the argument is the most fragments and the low half the base-2 logarithm of
// their size: 0x00040008 asks for four of 256 bytes.
inline constexpr unsigned SNDCTL_DSP_SETFRAGMENT = ioctl_read_write<int>('P', 10);
inline constexpr unsigned SNDCTL_DSP_GETFMTS = ioctl_read<int>('P', 11);

struct mixer_info {
    char id[16];
    char name[32];
    int modify_counter;
    int fillers[10];
};
// The size is part of SOUND_MIXER_INFO: 92 is the 0x5c in 0x405c4d65, so growing the record would
// change the request number.
static_assert(sizeof(mixer_info) == 92);

inline constexpr unsigned OSS_GETVERSION = ioctl_read<int>('M', 0x76);
inline constexpr unsigned SOUND_MIXER_INFO = ioctl_read<mixer_info>('M', 0x65);
inline constexpr unsigned SOUND_MIXER_READ_VOLUME = ioctl_read<int>('M', 0);
inline constexpr unsigned SOUND_MIXER_READ_TREBLE = ioctl_read<int>('M', 2);
inline constexpr unsigned SOUND_MIXER_READ_STEREODEVS = ioctl_read<int>('M', 0xfb);
inline constexpr unsigned SOUND_MIXER_READ_RECMASK = ioctl_read<int>('M', 0xfd);
inline constexpr unsigned SOUND_MIXER_READ_DEVMASK = ioctl_read<int>('M', 0xfe);
// Shares number 0 with the read request; only the direction bits tell them apart, 0xc0044d00
// against 0x40044d00.
inline constexpr unsigned SOUND_MIXER_WRITE_VOLUME = ioctl_read_write<int>('M', 0);
inline constexpr unsigned SOUND_MIXER_WRITE_TREBLE = ioctl_read_write<int>('M', 2);

static_assert(SNDCTL_DSP_RESET == 0x20005000 && SNDCTL_DSP_SPEED == 0xc0045002 &&
              SNDCTL_DSP_GETFMTS == 0x4004500b);
static_assert(SOUND_MIXER_INFO == 0x405c4d65 && OSS_GETVERSION == 0x40044d76 &&
              SOUND_MIXER_WRITE_TREBLE == 0xc0044d02);
