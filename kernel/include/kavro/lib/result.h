// A pointer or an error number, in one word: the values -999 to -1 are errors.
//
//     result<ref<dentry>> found = namei(path);
//     if (!found)
//         return found.error();
//     use(found->d_inode);
//
// A result is true when it is not an error; a null pointer is a success. Reaching through an error is
// a kernel bug, not a wild access.
#pragma once

#include <kavro/lib/bug.h>
#include <kavro/lib/ref.h>

inline constexpr int max_error_number = 999;

constexpr bool is_error_value(uintptr_t word)
{
    return word >= static_cast<uintptr_t>(-max_error_number);
}

// What `fail` gives: it converts to any result.
struct failure {
    int error;
};

constexpr failure fail(int negative_error)
{
    return {negative_error};
}

template <typename T>
class result;

template <typename T>
class [[nodiscard]] result<T*> {
public:
    result(T* pointer) : word_(reinterpret_cast<uintptr_t>(pointer)) {}
    result(failure failed) : word_(failed.error) {}

    explicit operator bool() const { return !is_error_value(word_); }

    // The negative error number, or 0 for a success.
    int error() const { return *this ? 0 : static_cast<int>(word_); }

    T* get() const
    {
        bug_on(is_error_value(word_));
        return reinterpret_cast<T*>(word_);
    }

    auto& operator*() const { return *get(); }
    T* operator->() const { return get(); }

private:
    uintptr_t word_;
};

// The form that owns a reference until `take` hands it on.
template <typename T>
class [[nodiscard, clang::trivial_abi]] result<ref<T>> {
public:
    result(ref<T> owned) : value_(owned.detach()) {}
    result(decltype(nullptr)) : value_(nullptr) {}
    result(failure failed) : value_(failed) {}
    result(result&& other) : value_(exchange(other.value_, nullptr)) {}
    ~result() { drop(value_); }

    result& operator=(result&& other)
    {
        drop(exchange(value_, exchange(other.value_, nullptr)));
        return *this;
    }

    explicit operator bool() const { return static_cast<bool>(value_); }
    int error() const { return value_.error(); }
    T* get() const { return value_.get(); }
    T& operator*() const { return *get(); }
    T* operator->() const { return get(); }
    ref<T> take() { return adopt_ref(exchange(value_, nullptr).get()); }

private:
    static void drop(result<T*> value)
    {
        if (value && value.get())
            ref_release(*value);
    }

    result<T*> value_;
};
