// Intrusive lists. The link lies in the record, and the list's type names it, so a list can only be
// walked as what it holds. None of them allocates, owns or locks anything.
//
//   list        doubly linked ring; a record leaves it without knowing the head
//   hash_chain  one-word head, for hash tables; a record leaves it without knowing the head
//   slist       one `next` pointer, for registries that are short and seldom change
//
// A range-for may unlink or free the record that it stands on, and no other. A walk that sleeps must
// step by hand with `next`, or start again.
#pragma once

#include <kavro/lib/types.h>

// Both words are null while the record is on no list.
struct list_link {
    list_link* next = nullptr;
    list_link* prev = nullptr;

    bool linked() const { return next != nullptr; }

    void link_between(list_link& before, list_link& after)
    {
        prev = &before;
        next = &after;
        before.next = this;
        after.prev = this;
    }

    // Does nothing to a record that is on no list.
    void unlink()
    {
        if (!linked())
            return;
        prev->next = next;
        next->prev = prev;
        *this = {};
    }
};

// Stands on one record and already knows the next, which `Step` finds.
template <typename T, typename Step>
class look_ahead_iterator {
public:
    struct end_mark {};

    look_ahead_iterator(T* first, Step step) : step_(step) { stand_on(first); }
    T& operator*() const { return *item_; }
    void operator++() { stand_on(following_); }
    bool operator!=(end_mark) const { return item_ != nullptr; }

    look_ahead_iterator begin() const { return *this; }
    static end_mark end() { return {}; }

private:
    void stand_on(T* item)
    {
        item_ = item;
        following_ = item ? step_(*item) : nullptr;
    }

    [[no_unique_address]] Step step_;
    T* item_;
    T* following_;
};

// The head points at itself, so it must be constructed in place: zeroed memory is not an empty list.
template <typename T, list_link T::* Link>
class list : pinned {
public:
    constexpr list() : head_{&head_, &head_} {}

    // Forgets whatever was on the list.
    void init() { head_ = {&head_, &head_}; }

    bool empty() const { return head_.next == &head_; }

    // These four give null past either end.
    T* first() const { return record_at(head_.next); }
    T* last() const { return record_at(head_.prev); }
    T* next(const T& item) const { return record_at((item.*Link).next); }
    T* prev(const T& item) const { return record_at((item.*Link).prev); }

    void push_front(T& item) { (item.*Link).link_between(head_, *head_.next); }
    void push_back(T& item) { (item.*Link).link_between(*head_.prev, head_); }
    static void insert_after(T& at, T& item) { (item.*Link).link_between(at.*Link, *(at.*Link).next); }
    static void insert_before(T& at, T& item) { (item.*Link).link_between(*(at.*Link).prev, at.*Link); }
    static void remove(T& item) { (item.*Link).unlink(); }

    T* pop_front() { return removed(first()); }
    T* pop_back() { return removed(last()); }

    // These two take the record from whichever list it is on.
    void move_to_front(T& item)
    {
        remove(item);
        push_front(item);
    }

    void move_to_back(T& item)
    {
        remove(item);
        push_back(item);
    }

    // Moves all of `other` to the end of this list.
    void splice_back(list& other)
    {
        if (other.empty())
            return;
        other.head_.next->prev = head_.prev;
        other.head_.prev->next = &head_;
        head_.prev->next = other.head_.next;
        head_.prev = other.head_.prev;
        other.init();
    }

    size_t count() const
    {
        size_t total = 0;
        for (const list_link* at = head_.next; at != &head_; at = at->next)
            total++;
        return total;
    }

    class iterator {
    public:
        explicit iterator(list_link* at) : at_(at), following_(at->next) {}
        T& operator*() const { return container_of(*at_, Link); }
        void operator++() { *this = iterator(following_); }
        bool operator!=(const list_link* end) const { return at_ != end; }

    private:
        list_link* at_;
        list_link* following_;
    };

    iterator begin() const { return iterator(head_.next); }
    const list_link* end() const { return &head_; }

    auto reversed() const
    {
        return look_ahead_iterator(last(), [this](T& item) { return prev(item); });
    }

private:
    T* record_at(list_link* link) const { return link == &head_ ? nullptr : &container_of(*link, Link); }

    static T* removed(T* item)
    {
        if (item)
            remove(*item);
        return item;
    }

    list_link head_;
};

// `pprev` is the address of the word that points here; it is null while the record is on no chain.
struct hash_link {
    hash_link* next = nullptr;
    hash_link** pprev = nullptr;

    bool linked() const { return pprev != nullptr; }

    void link_at(hash_link*& place)
    {
        next = place;
        pprev = &place;
        if (next)
            next->pprev = &next;
        place = this;
    }

    // Does nothing to a record that is on no chain.
    void unlink()
    {
        if (!linked())
            return;
        *pprev = next;
        if (next)
            next->pprev = pprev;
        *this = {};
    }
};

// Zeroed memory is an empty chain.
template <typename T, hash_link T::* Link>
class hash_chain : pinned {
public:
    bool empty() const { return !first_; }
    T* first() const { return record_at(first_); }
    static T* next(const T& item) { return record_at((item.*Link).next); }

    void push_front(T& item) { (item.*Link).link_at(first_); }
    static void insert_after(T& at, T& item) { (item.*Link).link_at((at.*Link).next); }
    static void insert_before(T& at, T& item) { (item.*Link).link_at(*(at.*Link).pprev); }
    static void remove(T& item) { (item.*Link).unlink(); }

    auto begin() const
    {
        return look_ahead_iterator(first(), [](T& item) { return next(item); });
    }

    auto end() const { return decltype(begin())::end(); }

private:
    static T* record_at(hash_link* link) { return link ? &container_of(*link, Link) : nullptr; }

    hash_link* first_ = nullptr;
};

// Zeroed memory is an empty list.
template <typename T, T* T::* Next>
class slist {
public:
    constexpr slist() = default;
    constexpr explicit slist(T* first) : first_(first) {}

    bool empty() const { return !first_; }
    T* first() const { return first_; }
    bool contains(const T& item) const
    {
        return find([&](const T& other) { return &other == &item; });
    }

    template <typename Test>
    T* find(Test matches) const
    {
        T* item = first_;
        while (item && !matches(*item))
            item = item->*Next;
        return item;
    }

    void push_front(T& item) { item.*Next = exchange(first_, &item); }
    static void insert_after(T& at, T& item) { item.*Next = exchange(at.*Next, &item); }

    void push_back(T& item)
    {
        insert_before_first(item, [](const T&) { return false; });
    }

    // Puts the record before the first one that matches, or at the end: this keeps a list sorted.
    template <typename Test>
    void insert_before_first(T& item, Test matches)
    {
        item.*Next = exchange(place_of(matches), &item);
    }

    T* pop_front()
    {
        return remove_first([](const T&) { return true; });
    }

    // Tells whether the record was on the list.
    bool remove(T& item)
    {
        return remove_first([&](const T& other) { return &other == &item; });
    }

    template <typename Test>
    T* remove_first(Test matches)
    {
        T*& place = place_of(matches);
        T* item = place;
        if (item)
            place = exchange(item->*Next, nullptr);
        return item;
    }

    auto begin() const
    {
        return look_ahead_iterator(first_, [](T& item) { return item.*Next; });
    }

    auto end() const { return decltype(begin())::end(); }

private:
    template <typename Test>
    T*& place_of(Test matches)
    {
        T** place = &first_;
        while (*place && !matches(**place))
            place = &((*place)->*Next);
        return *place;
    }

    T* first_ = nullptr;
};
