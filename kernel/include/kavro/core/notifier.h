// Chains of routines that want to hear of an event. Changed in process context, without a lock.
#pragma once

#include <kavro/lib/list.h>

// What a call returns.
inline constexpr int NOTIFY_DONE = 0;
inline constexpr int NOTIFY_OK = 1;
inline constexpr int NOTIFY_STOP = 0x8000; // a bit: later blocks are not called

struct notifier_block {
    int (*call)(notifier_block& self, u32 event, void* data) = nullptr;
    notifier_block* next = nullptr;
    int priority = 0; // the highest is called first
};

using notifier_chain = slist<notifier_block, &notifier_block::next>;

int notifier_chain_register(notifier_chain& chain, notifier_block& block);

// 0, or -ENOENT.
int notifier_chain_unregister(notifier_chain& chain, notifier_block& block);

// Returns what the last call returned.
int notifier_call_chain(notifier_chain& chain, u32 event, void* data);
