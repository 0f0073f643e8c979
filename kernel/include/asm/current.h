// The running task. Kernel code keeps it in register 28, which the exception entry loads and the
// task switch changes.
#pragma once

struct task;

register task* current asm("$28");
