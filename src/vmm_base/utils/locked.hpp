#pragma once

// A shared object behind its own mutex: every holder locks the same mutex, whatever interface of
// the object it holds. A device is one such object, reached from the vCPUs through a bus (as a
// BusEndpoint) and from the event loop (as an EventHandler).

#include <concepts>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vmm::utils {

template <typename T>
class Locked {
public:
    Locked() = default;
    // The same object seen through one of its bases.
    template <typename U>
    requires std::convertible_to<U*, T*> Locked(const Locked<U>& other)
        : mutex_(other.mutex_), object_(other.object_) {}

    // Access to the object for as long as the guard lives.
    class Guard {
    public:
        T* operator->() const { return object_; }
        T& operator*() const { return *object_; }

    private:
        friend class Locked;
        Guard(std::mutex& mutex, T* object) : lock_(mutex), object_(object) {}
        Guard(std::unique_lock<std::mutex> lock, T* object) : lock_(std::move(lock)), object_(object) {}
        std::unique_lock<std::mutex> lock_;
        T* object_;
    };
    Guard lock() const { return Guard(*mutex_, object_.get()); }
    // The guard, or none when another holder has the lock now.
    std::optional<Guard> try_lock() const {
        std::unique_lock<std::mutex> lock(*mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        return Guard(std::move(lock), object_.get());
    }

    explicit operator bool() const { return object_ != nullptr; }
    // Whether both hold the same object (through any interface).
    template <typename U>
    bool same_object(const Locked<U>& other) const {
        return mutex_ == other.mutex_;
    }
    // The object without its lock: for identity, and for code that already holds the lock.
    T* unlocked() const { return object_.get(); }

    template <typename U, typename... Args>
    friend Locked<U> make_locked(Args&&... args);

private:
    template <typename>
    friend class Locked;
    Locked(std::shared_ptr<std::mutex> mutex, std::shared_ptr<T> object)
        : mutex_(std::move(mutex)), object_(std::move(object)) {}

    std::shared_ptr<std::mutex> mutex_;
    std::shared_ptr<T> object_;
};

namespace detail {
// The mutex and the object in one allocation. At namespace scope: clang 16 rejects the same
// struct local to make_locked.
template <typename T>
struct LockedBox {
    template <typename... Args>
    explicit LockedBox(Args&&... a) : object(std::forward<Args>(a)...) {}
    std::mutex mutex;
    T object;
};
}  // namespace detail

template <typename T, typename... Args>
Locked<T> make_locked(Args&&... args) {
    using Box = detail::LockedBox<T>;
    auto box = std::make_shared<Box>(std::forward<Args>(args)...);
    return Locked<T>(std::shared_ptr<std::mutex>(box, &box->mutex), std::shared_ptr<T>(box, &box->object));
}

}  // namespace vmm::utils
