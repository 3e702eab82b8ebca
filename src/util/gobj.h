#pragma once
// Ownership handles for GLib types: one owner for every GLib reference, g_free'd value and
// GError in the program.

#include <glib-object.h>

#include <memory>
#include <utility>

namespace tolvi::util {

// How a reference-counted type is referenced and released. GObjects use the default; boxed types
// get a specialisation beside their use.
template <typename T>
struct RefTraits {
  static T* ref(T* p) { return static_cast<T*>(g_object_ref(p)); }
  // Turns a floating reference into a normal one; a normal reference is taken as it is.
  static T* sink(T* p) {
    if (g_object_is_floating(p)) g_object_ref_sink(p);
    return p;
  }
  static void unref(T* p) { g_object_unref(p); }
};

// A shared handle to a reference-counted GLib object. The raw constructor is private so that every
// call site says whether it takes over a reference (adopt) or adds one (ref).
template <typename T>
class Ref {
 public:
  Ref() = default;
  Ref(const Ref& o) : p_(o.p_ ? RefTraits<T>::ref(o.p_) : nullptr) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) RefTraits<T>::unref(p_);
  }

  // Takes over a transfer-full reference; a floating reference is sunk.
  static Ref adopt(T* p) { return Ref(p ? RefTraits<T>::sink(p) : nullptr); }
  // Adds a reference to a borrowed pointer.
  static Ref ref(T* p) { return Ref(p ? RefTraits<T>::ref(p) : nullptr); }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives the reference away (transfer full).
  T* release() { return std::exchange(p_, nullptr); }

 private:
  explicit Ref(T* p) : p_(p) {}
  T* p_ = nullptr;
};

// GUri is reference-counted but not a GObject.
template <>
struct RefTraits<GUri> {
  static GUri* ref(GUri* p) { return g_uri_ref(p); }
  static GUri* sink(GUri* p) { return p; }
  static void unref(GUri* p) { g_uri_unref(p); }
};

template <>
struct RefTraits<GBytes> {
  static GBytes* ref(GBytes* p) { return g_bytes_ref(p); }
  static GBytes* sink(GBytes* p) { return p; }
  static void unref(GBytes* p) { g_bytes_unref(p); }
};

// g_free'd values and other plain deleters.
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
struct GStrvDeleter {
  void operator()(char** v) const { g_strfreev(v); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;
using GStrvPtr = std::unique_ptr<char*, GStrvDeleter>;

// Out-parameter for GError**: `GErrorOut err; call(..., err.out()); if (err) ... err->message`.
class GErrorOut {
 public:
  GError** out() { return &e_; }
  ~GErrorOut() {
    if (e_) g_error_free(e_);
  }
  explicit operator bool() const { return e_ != nullptr; }
  const GError* operator->() const { return e_; }
  const GError* get() const { return e_; }
  const char* message() const { return e_ ? e_->message : ""; }

 private:
  GError* e_ = nullptr;
};

}  // namespace tolvi::util

namespace tolvi::shell::detail {
// The shell's sources name the kit as their own.
using util::GCharPtr;
using util::GErrorOut;
using util::GFreeDeleter;
using util::GStrvDeleter;
using util::GStrvPtr;
using util::Ref;
using util::RefTraits;
}  // namespace tolvi::shell::detail
