// Runs an action on every way out of a scope, unless it is dismissed first:
//
//     scope_exit undo([&] { free_slot(slot); });
//     ...
//     undo.dismiss();
#pragma once

#include <kavro/lib/types.h>

template <typename Action>
class [[nodiscard]] scope_exit : pinned {
public:
    explicit scope_exit(Action action) : action_(action) {}

    ~scope_exit()
    {
        if (armed_)
            action_();
    }

    void dismiss() { armed_ = false; }

private:
    Action action_;
    bool armed_ = true;
};
