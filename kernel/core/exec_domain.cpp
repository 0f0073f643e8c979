// Execution domains: the conventions of the programs of another system, chosen by the personality.
//
// The list changes only while modules start and stop, in process context. A task pins the module that
// owns its domain; the pins change with interrupts off.
#include <asm/page.h>
#include <kavro/core/exec_domain.h>
#include <kavro/core/log.h>
#include <kavro/core/module.h>
#include <kavro/core/signal.h>
#include <kavro/core/syscalls.h>
#include <kavro/lib/format.h>

namespace {

// Keeps the list of execution domains and binds each task to the one whose range covers its
// personality. lookup_exec_domain returns a domain with its module already pinned, and
// set_personality or the native lcall7 handler stores it in the task and drops the former pin. The
// native domain has no owner and uses this identity table for signals in both directions.
constexpr u32 native_signal_map[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                       16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// Declared ahead because the native domain below needs its address, while its body needs the list
// that starts with that domain.
void native_lcall7_handler(int segment, void* arguments);

// Room is left at the end of the page for one more line.
constexpr int listing_limit = 4016;

} // namespace

constinit exec_domain native_exec_domain = {
    .name = "Kavro",
    .lcall7_handler = native_lcall7_handler,
    .lowest_personality = 0,
    .highest_personality = 255,
    .signal_map = native_signal_map,
    .inverse_signal_map = native_signal_map,
};

namespace {

constinit slist<exec_domain, &exec_domain::next> exec_domain_list(&native_exec_domain);

void release_current_domain()
{
    // A task may have no domain, since the lcall7 handler stores the result of a failed lookup.
    if (exec_domain* domain = current->exec_domain)
        module_put(domain->owner);
}

void native_lcall7_handler(int segment, void* arguments)
{
    release_current_domain();
    current->personality = personality_svr4;
    exec_domain* foreign = lookup_exec_domain(personality_svr4);
    current->exec_domain = foreign;
    // The search can end at the native domain, whose handler is this very function; without the
    // comparison it would call itself without end. The task gets SIGSEGV instead.
    if (foreign && foreign->lcall7_handler && foreign->lcall7_handler != native_lcall7_handler)
        foreign->lcall7_handler(segment, arguments);
    else
        send_sig(SIGSEGV, *current, true);
}

} // namespace

// The caller owns the pin on the result and must store it or release it. Null means that no domain
// matched.
exec_domain* lookup_exec_domain(u32 personality)
{
    u32 wanted = personality & personality_domain_mask;
    for (exec_domain& domain : exec_domain_list) {
        // The range is tested first, so only a matching domain is pinned. If its module refuses
        // the pin, the search goes on.
        if (domain.lowest_personality <= wanted && wanted <= domain.highest_personality &&
            module_try_get(domain.owner))
            return &domain;
    }
    printk(KERN_ERR "No execution domain for personality 0x%02lx\n", static_cast<unsigned long>(wanted));
    return nullptr;
}

int set_personality(u32 personality)
{
    exec_domain* domain = lookup_exec_domain(personality);
    if (!domain)
        return -EINVAL;
    // The new domain is pinned before the old one is released, so a switch within the same domain
    // never lets go of its last pin. A failed lookup has already returned with the task unchanged.
    release_current_domain();
    current->personality = personality;
    current->exec_domain = domain;
    return 0;
}

long sys_personality(u32 personality)
{
    u32 old = current->personality;
    if (personality == personality_query)
        return old;
    if (int error = set_personality(personality))
        return error;
    return old;
}

int register_exec_domain(exec_domain* domain)
{
    if (!domain)
        return -EINVAL;
    // A null `next` alone does not prove that the domain is off the list, since the last entry has
    // nothing behind it.
    if (domain->next || exec_domain_list.contains(*domain))
        return -EBUSY;
    // Goes ahead of the native domain, whose range of 0 to 255 would otherwise match first.
    exec_domain_list.push_front(*domain);
    return 0;
}

int unregister_exec_domain(exec_domain* domain)
{
    if (!domain || !exec_domain_list.remove(*domain))
        return -EINVAL;
    return 0;
}

int format_exec_domains(char* page)
{
    int length = 0;
    for (const exec_domain& domain : exec_domain_list) {
        // At a length of 4015 one more line is begun; from 4016 on the listing stops, even if
        // domains remain.
        if (length >= listing_limit)
            break;
        length +=
            snprintf(page + length, PAGE_SIZE - length, "%d-%d\t%-16s\t[%s]\n", domain.lowest_personality,
                     domain.highest_personality, domain.name, domain.owner ? domain.owner->name : "kernel");
    }
    return length;
}
