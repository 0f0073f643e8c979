// A large table of records that is made at boot rather than stored in the image.
//
// A static array of records with default initialisers other than zero would be copied into the image whole;
// this one lies in zeroed memory, and `make` gives every record its defaults. Nothing may use a record
// before the routine of its subsystem that calls `make` has run.
#pragma once

#include <kavro/lib/types.h>

template <typename T, size_t N>
class boot_table {
public:
    void make()
    {
        for (size_t i = 0; i < N; i++)
            construct<T>(&storage[i * sizeof(T)]);
    }

    T& operator[](size_t i) { return begin()[i]; }
    T* begin() { return reinterpret_cast<T*>(storage); }
    T* end() { return begin() + N; }
    static constexpr size_t size() { return N; }

private:
    alignas(T) unsigned char storage[N * sizeof(T)];
};
