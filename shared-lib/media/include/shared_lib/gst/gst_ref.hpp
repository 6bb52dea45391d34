#pragma once

// An owned strong reference to a GStreamer object (element, pad, bus, clock,
// ...). Kept free of GStreamer headers so that light headers can hold one.

#include <utility>

namespace shared_lib::gst {

namespace detail {
void object_ref(void* object);
void object_unref(void* object);
}  // namespace detail

template <typename T>
class GstRef {
public:
    GstRef() = default;
    // Takes over a reference the caller owns (a "transfer full" return).
    static GstRef adopt(T* object) { return GstRef(object); }
    // Takes a new reference of a borrowed pointer.
    static GstRef borrow(T* object) {
        if (object) detail::object_ref(object);
        return GstRef(object);
    }

    GstRef(const GstRef& other) : object_(other.object_) {
        if (object_) detail::object_ref(object_);
    }
    GstRef(GstRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GstRef& operator=(GstRef other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~GstRef() { reset(); }

    void reset() {
        if (auto* o = std::exchange(object_, nullptr)) detail::object_unref(o);
    }
    // Hands the reference to the caller.
    T* release() { return std::exchange(object_, nullptr); }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    bool operator==(const GstRef& other) const { return object_ == other.object_; }

private:
    explicit GstRef(T* object) : object_(object) {}
    T* object_ = nullptr;
};

}  // namespace shared_lib::gst

// GStreamer's own type names, declared the way its headers declare them.
typedef struct _GstElement GstElement;
typedef struct _GstBin GstBin;
typedef struct _GstPipeline GstPipeline;
typedef struct _GstPad GstPad;
typedef struct _GstBus GstBus;
typedef struct _GstClock GstClock;
typedef struct _GstMessage GstMessage;
