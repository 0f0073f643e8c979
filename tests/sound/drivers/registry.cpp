// Registers and removes sound units beside the DMA sound driver's dsp (3), status (6) and mixer (0).
#include <kavro/abi/errno.h>
#include <kavro/core/initcall.h>
#include <kavro/sound/sound.h>
#include <kavro/vfs/file.h>
#include <support/check.h>

namespace {

constinit const file_operations extra_unit = {};

void check_registry()
{
    int dsp = register_sound_dsp(extra_unit, -1);
    CHECK_EQ(dsp, 19);
    CHECK_EQ(register_sound_dsp(extra_unit, 0), -EBUSY);
    CHECK_EQ(register_sound_dsp(extra_unit, 3), 51);
    CHECK_EQ(register_sound_dsp(extra_unit, -1), 35);
    CHECK_EQ(register_sound_special(extra_unit, 6), -ENOENT);
    CHECK_EQ(register_sound_special(extra_unit, 7), 7);
    CHECK_EQ(register_sound_special(extra_unit, 7), -ENOENT);
    CHECK_EQ(register_sound_mixer(extra_unit, -1), 16);
    CHECK_EQ(register_sound_midi(extra_unit, -1), 2);
    CHECK_EQ(register_sound_synth(extra_unit, 1), 25);

    // Once removed, a minor is free again and the chain stays sorted.
    unregister_sound_dsp(35);
    CHECK_EQ(register_sound_dsp(extra_unit, -1), 35);
    constexpr int dsp_minors[] = {19, 35, 51};
    for (int minor : dsp_minors)
        unregister_sound_dsp(minor);
    unregister_sound_special(7);
    unregister_sound_mixer(16);
    unregister_sound_midi(2);
    unregister_sound_synth(25);
    unregister_sound_dsp(99);
    CHECK_EQ(register_sound_dsp(extra_unit, -1), 19);
    unregister_sound_dsp(19);
    checks_done(0);
}

INITCALL(check_registry);

} // namespace
