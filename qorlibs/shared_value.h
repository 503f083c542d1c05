// A value shared by the copies that hold it until one of them changes it. A connection record
// carries its client's configuration twice (as fetched, and as in use), and the two are the
// same for every client that is settled; a table of a hundred thousand records would otherwise
// keep two copies of each. Reading is through `*` and `->`; a change goes through Mutable(),
// which first makes the value this holder's own when others share it.
//
// Holders may be copied and read on different threads (the count is atomic); one holder is,
// like any value, changed by one thread at a time.
#pragma once

#include <memory>
#include <utility>

namespace qor {

template <class T>
class TShared {
 public:
  // Every default holder of a type shares one default value, so an empty record costs a
  // pointer here.
  TShared() : p_(Default()) {}
  TShared(const T& v) : p_(std::make_shared<T>(v)) {}        // NOLINT: converts like the value
  TShared(T&& v) : p_(std::make_shared<T>(std::move(v))) {}  // NOLINT
  TShared& operator=(const T& v) {
    p_ = std::make_shared<T>(v);
    return *this;
  }
  TShared& operator=(T&& v) {
    p_ = std::make_shared<T>(std::move(v));
    return *this;
  }

  const T& operator*() const noexcept { return *p_; }
  const T* operator->() const noexcept { return p_.get(); }
  const T& get() const noexcept { return *p_; }
  operator const T&() const noexcept { return *p_; }  // NOLINT: reads like the value

  T& Mutable() {
    if (p_.use_count() != 1) p_ = std::make_shared<T>(*p_);
    return *p_;
  }
  // Makes this holder share `other`'s value (when the two are known to be equal).
  void ShareWith(const TShared& other) noexcept { p_ = other.p_; }
  bool SharesWith(const TShared& other) const noexcept { return p_ == other.p_; }

  friend bool operator==(const TShared& a, const TShared& b) {
    return a.p_ == b.p_ || *a.p_ == *b.p_;
  }

 private:
  static const std::shared_ptr<T>& Default() {
    static const std::shared_ptr<T> d = std::make_shared<T>();
    return d;
  }
  // Never null. Not pointer-to-const so that Mutable() can change a value held by this
  // holder alone; a shared one is copied first.
  std::shared_ptr<T> p_;
};

}  // namespace qor
