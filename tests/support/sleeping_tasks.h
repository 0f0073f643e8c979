// Watches, as a debugger would, for tasks that sleep where no signal can wake them and never wake: it walks
// the kernel's list of tasks now and then, and names each task that has stayed in the same uninterruptible
// sleep for long while the board idles, with the wait channel and the place where it slept.
//
// Call `look` often, from the condition of `run_until`: it does its work once a second of simulated time.
#pragma once

#include "scenario.h"

#include <map>

class sleeping_task_watch {
public:
    explicit sleeping_task_watch(scenario& on, duration patience = 60s) : on_(on), patience_(patience)
    {
        const kernel_view& view = on.view();
        tasks_ = view.address_of("all_tasks");
        for (auto [field, name] : {std::pair{&at_.state, "task_state_offset"},
                                   {&at_.wait_channel, "task_wait_channel_offset"},
                                   {&at_.command_name, "task_command_name_offset"},
                                   {&at_.pid, "task_pid_offset"},
                                   {&at_.all_link, "task_all_link_offset"},
                                   {&at_.saved_sp, "task_saved_sp_offset"},
                                   {&at_.saved_ra, "task_saved_ra_offset"}})
            *field = view.address_of(name);
    }

    // True once some task has slept too long on an idle board; `report` then names them all.
    bool look()
    {
        if (!report_.empty())
            return true;
        if (on_.now() < next_look_)
            return false;
        next_look_ = on_.now() + 1s;
        const kernel_view& view = on_.view();
        std::map<u32, sleep> seen;
        constexpr int most_tasks = 1024; // a list that runs longer is damaged
        u32 link = view.read(tasks_);
        for (int i = 0; link != tasks_ && i < most_tasks; i++, link = view.read(link)) {
            u32 record = link - at_.all_link;
            sleep now{view.read(record + at_.state), view.read(record + at_.wait_channel),
                      view.read(record + at_.saved_sp), view.read(record + at_.saved_ra), on_.now()};
            constexpr u32 uninterruptible = 0x2;
            if (!(now.state & uninterruptible))
                continue;
            auto before = sleeps_.find(record);
            seen[record] = before != sleeps_.end() && before->second.same_as(now) ? before->second : now;
        }
        sleeps_ = std::move(seen);
        if (!on_.handheld().cpu.standing_by())
            return false;
        for (const auto& [record, asleep] : sleeps_) {
            if (on_.now() - asleep.since < patience_)
                continue;
            std::string name = view.read_bytes(record + at_.command_name, 16);
            name.resize(strnlen(name.c_str(), name.size()));
            report_ += format("pid %d (%s) asleep since %.1f s, wait channel %s, at %s\n",
                              view.read<s32>(record + at_.pid), name.c_str(),
                              std::chrono::duration<double>(asleep.since).count(),
                              view.image().describe(asleep.wait_channel).c_str(),
                              view.image().describe(asleep.saved_ra).c_str());
        }
        return !report_.empty();
    }

    const std::string& report() const { return report_; }

private:
    struct sleep {
        u32 state;
        u32 wait_channel;
        u32 saved_sp;
        u32 saved_ra;
        duration since;

        bool same_as(const sleep& other) const
        {
            return state == other.state && wait_channel == other.wait_channel && saved_sp == other.saved_sp &&
                   saved_ra == other.saved_ra;
        }
    };

    struct offsets {
        u32 state, wait_channel, command_name, pid, all_link, saved_sp, saved_ra;
    };

    scenario& on_;
    duration patience_;
    u32 tasks_;
    offsets at_{};
    duration next_look_{};
    std::map<u32, sleep> sleeps_;
    std::string report_;
};
