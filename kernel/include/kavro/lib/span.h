// A run of elements that somebody else owns: a pointer that keeps its length with it.
#pragma once

#include <kavro/lib/types.h>

template <typename T>
class span {
public:
    constexpr span() = default;
    constexpr span(T* data, size_t size) : data_(data), size_(size) {}
    constexpr span(T* begin, T* end) : data_(begin), size_(end - begin) {}

    template <size_t N>
    constexpr span(T (&array)[N]) : data_(array), size_(N)
    {}

    constexpr operator span<const T>() const { return {data_, size_}; }

    constexpr T* data() const { return data_; }
    constexpr size_t size() const { return size_; }
    constexpr bool empty() const { return size_ == 0; }
    constexpr T& operator[](size_t index) const { return data_[index]; }
    constexpr T* begin() const { return data_; }
    constexpr T* end() const { return data_ + size_; }

    // Both stop at the end, however large the count.
    constexpr span first(size_t count) const { return {data_, count < size_ ? count : size_}; }
    constexpr span after(size_t count) const { return {first(count).end(), end()}; }

private:
    T* data_ = nullptr;
    size_t size_ = 0;
};
