// A seeded mix of changes to one file, which the guest applies through the kernel and the scenario applies
// to a model: both sides share this generator, so they agree on every byte.
//
// Plain C++ only: it is compiled for the handheld and for the host.
#pragma once

namespace file_mix {

constexpr unsigned max_size = 96 * 1024;
constexpr unsigned source_size = 16 * 1024;
constexpr unsigned page = 4096;
constexpr int steps = 400;

enum class kind { write, mapped_store, truncate, hole, sendfile, invalidate };

struct step {
    kind what;
    unsigned position;
    unsigned length;
    unsigned seed; // of the bytes written, or where sendfile reads
};

struct generator {
    unsigned state;

    unsigned next(unsigned bound)
    {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % bound;
    }
};

// The byte that a step writes at `index` of its piece.
constexpr unsigned char byte_of(unsigned seed, unsigned index)
{
    unsigned mixed = (seed ^ (index * 2654435761u)) * 2246822519u;
    return static_cast<unsigned char>(mixed >> 24);
}

// The file that sendfile reads from.
constexpr unsigned char source_byte(unsigned index)
{
    return byte_of(0x50c, index);
}

// A step that fits the file as it is: stores through a mapping stay within the size.
inline step next_step(generator& random, unsigned size)
{
    step made = {};
    made.what = static_cast<kind>(random.next(6));
    made.seed = random.next(0x7fffffff);
    switch (made.what) {
    case kind::write:
        made.position = random.next(max_size - page);
        made.length = 1 + random.next(2 * page);
        if (made.position + made.length > max_size)
            made.length = max_size - made.position;
        break;
    case kind::mapped_store:
    case kind::invalidate:
        if (size == 0)
            made.what = kind::truncate;
        made.position = size ? random.next(size) : 0;
        made.length = size ? 1 + random.next(size - made.position) : 0;
        if (made.length > 2 * page)
            made.length = 2 * page;
        break;
    case kind::truncate:
        made.position = random.next(max_size);
        break;
    case kind::hole:
        made.position = size + random.next(3 * page);
        made.length = 1 + random.next(64);
        if (made.position + made.length > max_size) {
            made.what = kind::truncate;
            made.position = random.next(max_size);
        }
        break;
    case kind::sendfile:
        made.position = random.next(max_size - page);
        made.seed = random.next(source_size - 1);
        made.length = 1 + random.next(source_size - made.seed);
        if (made.position + made.length > max_size)
            made.length = max_size - made.position;
        break;
    }
    if (made.what == kind::truncate)
        made.length = 0;
    return made;
}

// The model: the bytes of the file and its size. Bytes past the size are zero.
struct model {
    unsigned char bytes[max_size];
    unsigned size;

    void apply(const step& change)
    {
        switch (change.what) {
        case kind::write:
        case kind::mapped_store:
        case kind::invalidate:
        case kind::hole:
            for (unsigned i = 0; i < change.length; i++)
                bytes[change.position + i] = byte_of(change.seed, i);
            break;
        case kind::sendfile:
            for (unsigned i = 0; i < change.length; i++)
                bytes[change.position + i] = source_byte(change.seed + i);
            break;
        case kind::truncate:
            for (unsigned i = change.position; i < size; i++)
                bytes[i] = 0;
            size = change.position;
            return;
        }
        if (change.position + change.length > size)
            size = change.position + change.length;
    }
};

} // namespace file_mix
