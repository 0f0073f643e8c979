// The fixture of tests of one unit of the board alone: a handheld with no image, whose on-chip registers
// the test drives as a driver would, and whose time it lets pass.
#pragma once

#include <board/machine.h>

#include <gtest/gtest.h>

class unit_alone : public testing::Test {
protected:
    // The on-chip registers, by their offset.
    void write(board::u32 offset, board::u16 value)
    {
        ASSERT_TRUE(handheld.memory.write(board::on_chip_base + offset, 2, value));
    }
    board::u16 read(board::u32 offset)
    {
        return handheld.memory.read(board::on_chip_base + offset, 2).value_or(0xdead);
    }

    // Runs whatever falls due on the way.
    void pass(board::duration span)
    {
        board::duration end = handheld.time.now() + span;
        while (handheld.time.next_due() <= end) {
            handheld.time.advance(handheld.time.next_due() - handheld.time.now());
            handheld.time.run_due();
        }
        handheld.time.advance(end - handheld.time.now());
    }

    board::machine handheld;
};
