// Notifier chains, sorted by priority, the highest first.
#include <kavro/abi/errno.h>
#include <kavro/core/notifier.h>

// Keeps blocks in descending priority, equal ones in order of registration, and calls them in that
// order until one answers with a NOTIFY_STOP bit.
int notifier_chain_register(notifier_chain& chain, notifier_block& block)
{
    chain.insert_before_first(block,
                              [&](const notifier_block& other) { return other.priority < block.priority; });
    return 0;
}

int notifier_chain_unregister(notifier_chain& chain, notifier_block& block)
{
    return chain.remove(block) ? 0 : -ENOENT;
}

int notifier_call_chain(notifier_chain& chain, u32 event, void* data)
{
    int result = NOTIFY_DONE;
    for (notifier_block& block : chain) {
        // Each answer overwrites the one before, so the caller sees only the last.
        result = block.call(block, event, data);
        if (result & NOTIFY_STOP)
            break;
    }
    return result;
}
