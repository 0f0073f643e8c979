// Timers, tasklets and task queues all call `function(data)`. This lets the function name its type:
//
//     void flush_port(serial_port& port);
//     tq_entry flush = {.routine = calling<flush_port>, .data = &port};
#pragma once

template <typename T>
T& callback_argument(void (*)(T&), void* data)
{
    return *static_cast<T*>(data);
}

// `Function` takes a reference to the record that `data` points at, or nothing.
template <auto Function>
void calling([[maybe_unused]] void* data)
{
    if constexpr (requires { Function(); })
        Function();
    else
        Function(callback_argument(Function, data));
}
