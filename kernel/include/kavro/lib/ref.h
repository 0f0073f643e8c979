// One counted reference, dropped when it goes out of scope.
//
// A type takes part by declaring `ref_acquire(T&)` and `ref_release(T&)`. A release may sleep, so mind
// where the scope ends. Taking a second reference is always spelled out, with `share`.
#pragma once

#include <kavro/lib/types.h>

template <typename T>
class [[nodiscard, clang::trivial_abi]] ref {
public:
    constexpr ref() = default;
    constexpr ref(decltype(nullptr)) {}
    ref(ref&& other) noexcept : object_(other.detach()) {}
    ~ref() { reset(); }

    ref& operator=(ref&& other) noexcept
    {
        if (T* old = exchange(object_, other.detach()))
            ref_release(*old);
        return *this;
    }

    // Takes over a reference that the caller holds.
    static ref adopt(T* object) { return ref(object); }

    // Takes a new reference.
    static ref share(T* object)
    {
        if (object)
            ref_acquire(*object);
        return ref(object);
    }

    ref share() const { return share(object_); }

    // Hands the reference to whoever stores the pointer.
    [[nodiscard]] T* detach() { return exchange(object_, nullptr); }

    void reset()
    {
        if (T* old = detach())
            ref_release(*old);
    }

    T* get() const { return object_; }
    T& operator*() const { return *object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    bool operator==(const T* other) const { return object_ == other; }

private:
    explicit ref(T* object) : object_(object) {}

    T* object_ = nullptr;
};

template <typename T>
ref<T> adopt_ref(T* object)
{
    return ref<T>::adopt(object);
}

template <typename T>
ref<T> share_ref(T* object)
{
    return ref<T>::share(object);
}
