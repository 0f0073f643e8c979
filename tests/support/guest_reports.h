// The host's side of <support/check.h>: takes the reports of guest programs, bare-metal programs and test
// drivers from the processor, and keeps them.
#pragma once

#include <board/debug/kernel_view.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harness {

using namespace board;

struct check_failure {
    std::string file;
    unsigned line;
    std::string message; // the check as written, and the values it saw
};

class guest_reports : pinned {
public:
    // Takes the reserved break code on `cpu` until this goes.
    guest_reports(processor& cpu, const kernel_view& memory);
    ~guest_reports();

    unsigned passed() const { return passed_; }
    const std::vector<check_failure>& failures() const { return failures_; }
    const std::vector<std::string>& notes() const { return notes_; }
    // The processor's instruction count at each note, for measuring what lies between two.
    const std::vector<u64>& note_instructions() const { return note_instructions_; }
    // The same, by the note's text; a text noted twice gives its last count.
    std::map<std::string, u64> note_marks() const
    {
        std::map<std::string, u64> marks;
        for (size_t note = 0; note < notes_.size(); note++)
            marks[notes_[note]] = note_instructions_[note];
        return marks;
    }
    // The instructions run between the note `name` and the note `name` + " done".
    double instructions_for(const std::string& name) const
    {
        std::map<std::string, u64> marks = note_marks();
        return double(marks[name + " done"] - marks[name]);
    }
    std::optional<int> done() const { return done_; }

    // Called at each failure, and when the checks are done.
    std::function<void(const check_failure&)> on_failure;
    std::function<void(int status)> on_done;

private:
    bool take();
    std::string string_at(u32 address) const;

    processor& cpu_;
    const kernel_view& memory_;
    unsigned passed_ = 0;
    std::vector<check_failure> failures_;
    std::vector<std::string> notes_;
    std::vector<u64> note_instructions_;
    std::optional<int> done_;
};

} // namespace harness
