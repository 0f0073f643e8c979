// The frame on a program's stack through which a handler is entered and left.
#pragma once

#include <asm/exception_frame.h>
#include <kavro/abi/signal_frame.h>

// Saves the interrupted state and points the registers at the handler. 0 or -EFAULT.
int push_signal_frame(int signal, const signal_action& action, const signal_info& info,
                      const signal_set& old_blocked, exception_frame& frame);

// 0 or -EFAULT. A program cannot set the processor's status this way.
int restore_signal_context(exception_frame& frame, user_ptr<const sigcontext> context);
