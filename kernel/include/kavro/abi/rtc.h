// The real-time clock device: its time record and its requests.
#pragma once

#include <kavro/abi/ioctl.h>

// Month 0-11, year since 1900, weekday 1-7 with Sunday 1, day of year from 1.
struct rtc_time_record {
    s32 tm_sec;
    s32 tm_min;
    s32 tm_hour;
    s32 tm_mday;
    s32 tm_mon;
    s32 tm_year;
    s32 tm_wday;
    s32 tm_yday;
    s32 tm_isdst;
};
static_assert(sizeof(rtc_time_record) == 36);

inline constexpr unsigned RTC_AIE_ON = ioctl_none('p', 0x01);
inline constexpr unsigned RTC_AIE_OFF = ioctl_none('p', 0x02);
inline constexpr unsigned RTC_PIE_ON = ioctl_none('p', 0x05);
inline constexpr unsigned RTC_PIE_OFF = ioctl_none('p', 0x06);
inline constexpr unsigned RTC_ALM_SET = ioctl_write<rtc_time_record>('p', 0x07);
inline constexpr unsigned RTC_ALM_READ = ioctl_read<rtc_time_record>('p', 0x08);
inline constexpr unsigned RTC_RD_TIME = ioctl_read<rtc_time_record>('p', 0x09);
inline constexpr unsigned RTC_SET_TIME = ioctl_write<rtc_time_record>('p', 0x0a);
inline constexpr unsigned RTC_IRQP_READ = ioctl_read<u32>('p', 0x0b);
inline constexpr unsigned RTC_IRQP_SET = ioctl_write<u32>('p', 0x0c);
inline constexpr unsigned RTC_EPOCH_READ = ioctl_read<u32>('p', 0x0d);
inline constexpr unsigned RTC_EPOCH_SET = ioctl_write<u32>('p', 0x0e);

static_assert(RTC_AIE_ON == 0x20007001 && RTC_ALM_SET == 0x80247007 && RTC_RD_TIME == 0x40247009);
static_assert(RTC_IRQP_SET == 0x8004700c && RTC_EPOCH_READ == 0x4004700d);

// A read gives one u32: the interrupts since the last read in bits 8-31, the causes of the last one below.
inline constexpr u32 RTC_AF = 0x01;
inline constexpr u32 RTC_PF = 0x04;
