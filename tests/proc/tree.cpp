// The /proc tree as a whole: its texts read alike in any pieces, and its listings are complete.
#include "proc_root.h"

TEST_F(proc_root, every_stable_text_reads_the_same_in_any_pieces)
{
    run_guest("tree");
    bool counted = false;
    for (const std::string& note : checks().notes()) {
        if (note.starts_with("texts compared")) {
            counted = true;
            EXPECT_GT(std::stoi(note.substr(note.find_first_of("0123456789"))), 25) << note;
        }
    }
    EXPECT_TRUE(counted);
}

TEST_F(proc_root, a_child_agrees_with_its_texts_until_it_is_reaped)
{
    run_guest("child");
}
