// boundary_ref.hpp: owning references to interpreter objects, and process-wide cells that keep one
#pragma once

#include "boundary_api.hpp"

#include <atomic>
#include <utility>

namespace tarvex {

// A strong reference to an interpreter object. Move-only: every construction
// says whether it takes over a reference (steal) or adds one (borrow).
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject *object) noexcept { return Ref(object); }
    static Ref borrow(PyObject *object) noexcept
    {
        Py_XINCREF(object);
        return Ref(object);
    }

    Ref(Ref &&other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref &operator=(Ref &&other) noexcept
    {
        Ref(std::move(other)).swap(*this);
        return *this;
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Py_XDECREF(object_); }

    PyObject *get() const noexcept { return object_; }
    // Hands the reference on; this Ref is empty afterwards.
    PyObject *release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    void swap(Ref &other) noexcept { std::swap(object_, other.object_); }

private:
    explicit Ref(PyObject *object) noexcept : object_(object) {}
    PyObject *object_ = nullptr;
};

// A process-wide cell that keeps one strong reference for the rest of the
// process. It is filled at most once, and may be filled by several threads at
// once, with or without a global lock: the first object stored wins, and the
// others are released.
class ObjectCell {
public:
    constexpr ObjectCell() noexcept = default;
    ObjectCell(const ObjectCell &) = delete;
    ObjectCell &operator=(const ObjectCell &) = delete;

    // The object held, or null while the cell is empty.
    PyObject *get() const noexcept { return object_.load(std::memory_order_acquire); }
    // The same, for a comparison of identity alone, which reads nothing
    // through the object and so needs no order.
    PyObject *peek() const noexcept { return object_.load(std::memory_order_relaxed); }
    // Stores made in an empty cell; gives the object that the cell holds.
    PyObject *fill(Ref made) noexcept
    {
        PyObject *held = nullptr;
        if (object_.compare_exchange_strong(held, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
            return made.release();
        return held;
    }

private:
    std::atomic<PyObject *> object_{nullptr};
};

} // namespace tarvex
