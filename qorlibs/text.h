// The text type of the connection records. A table holds a hundred thousand records of some
// seventy texts each, most of them empty or short (addresses, GIDs, ports as text) and the long
// ones repeated between copies of a record (the table's, a refresh's, the stores'). A
// std::string spends 32 bytes on each; TText spends 16: up to 15 bytes stored in place, longer
// texts in one immutable block shared by every copy (a copy is a reference count, not a new
// allocation). The value is read-only: a change makes a new value.
//
// It converts to std::string_view and std::string where those are expected, compares with
// every kind of text, and keeps a terminating zero so c_str() is free.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>

namespace qor {

class TText {
 public:
  static constexpr size_t npos = std::string_view::npos;
  static constexpr size_t kInline = 15;

  TText() noexcept { SetInlineSize(0); }
  TText(std::string_view s) { Init(s); }  // NOLINT: converts like std::string does
  TText(const char* s) { Init(s != nullptr ? std::string_view(s) : std::string_view()); }
  TText(const std::string& s) { Init(s); }
  TText(const TText& o) noexcept : u_(o.u_) {
    if (o.IsShared()) u_.shared.block->refs.fetch_add(1, std::memory_order_relaxed);
  }
  TText(TText&& o) noexcept : u_(o.u_) { o.SetInlineSize(0); }
  ~TText() { Release(); }

  TText& operator=(const TText& o) noexcept {
    if (this != &o) {
      if (o.IsShared()) o.u_.shared.block->refs.fetch_add(1, std::memory_order_relaxed);
      Release();
      u_ = o.u_;
    }
    return *this;
  }
  TText& operator=(TText&& o) noexcept {
    if (this != &o) {
      Release();
      u_ = o.u_;
      o.SetInlineSize(0);
    }
    return *this;
  }
  TText& operator=(std::string_view s) { return Assign(s); }
  // Null is the empty text (`= {}` picks this overload).
  TText& operator=(const char* s) {
    return Assign(s != nullptr ? std::string_view(s) : std::string_view());
  }
  TText& operator=(const std::string& s) { return Assign(s); }
  TText& assign(const char* p, size_t n) { return Assign(std::string_view(p, n)); }

  operator std::string_view() const noexcept { return {data(), size()}; }
  operator std::string() const { return std::string(data(), size()); }
  std::string_view view() const noexcept { return {data(), size()}; }
  std::string str() const { return std::string(data(), size()); }

  const char* data() const noexcept {
    return IsShared() ? BlockChars(u_.shared.block) : u_.inline_chars;
  }
  const char* c_str() const noexcept { return data(); }
  size_t size() const noexcept {
    return IsShared() ? u_.shared.block->size
                      : kInline - static_cast<unsigned char>(u_.inline_chars[kInline]);
  }
  size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return size() == 0; }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  char operator[](size_t i) const noexcept { return data()[i]; }
  char front() const noexcept { return data()[0]; }
  char back() const noexcept { return data()[size() - 1]; }

  size_t find(std::string_view s, size_t pos = 0) const noexcept { return view().find(s, pos); }
  size_t find(char c, size_t pos = 0) const noexcept { return view().find(c, pos); }
  size_t rfind(std::string_view s, size_t pos = npos) const noexcept {
    return view().rfind(s, pos);
  }
  size_t rfind(char c, size_t pos = npos) const noexcept { return view().rfind(c, pos); }
  bool starts_with(std::string_view s) const noexcept { return view().starts_with(s); }
  bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }
  std::string substr(size_t pos, size_t n = npos) const {
    return std::string(view().substr(pos, n));
  }
  int compare(std::string_view s) const noexcept { return view().compare(s); }

  void clear() noexcept {
    Release();
    SetInlineSize(0);
  }
  TText& operator+=(std::string_view s);
  TText& operator+=(char c) { return *this += std::string_view(&c, 1); }

  friend bool operator==(const TText& a, const TText& b) noexcept {
    return (a.IsShared() && b.IsShared() && a.u_.shared.block == b.u_.shared.block) ||
           a.view() == b.view();
  }
  friend bool operator==(const TText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const TText& a, const char* b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend bool operator==(const TText& a, const std::string& b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const TText& a, const TText& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const TText& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }

  // Whether the bytes live in a shared block (for tests of the layout).
  bool IsShared() const noexcept {
    return static_cast<unsigned char>(u_.inline_chars[kInline]) == kSharedTag;
  }

 private:
  struct Block {
    std::atomic<size_t> refs;
    size_t size;
  };
  static constexpr unsigned char kSharedTag = 0xFF;

  static char* BlockChars(Block* b) noexcept { return reinterpret_cast<char*>(b + 1); }
  // The last byte tells the size: 15 minus the length, so a text of 15 bytes ends in the zero
  // that terminates it; a shared text marks it with kSharedTag.
  void SetInlineSize(size_t n) noexcept {
    u_.inline_chars[n] = '\0';
    u_.inline_chars[kInline] = static_cast<char>(kInline - n);
  }
  void Init(std::string_view s);
  TText& Assign(std::string_view s) {
    TText t(s);
    return *this = std::move(t);
  }
  void Release() noexcept {
    if (IsShared() && u_.shared.block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
      Free(u_.shared.block);
  }
  static void Free(Block* b) noexcept;

  union U {
    char inline_chars[16];
    struct {
      Block* block;
      char pad[8];
    } shared;
  } u_;
};
static_assert(sizeof(TText) == 16);

inline std::string operator+(const TText& a, std::string_view b) {
  std::string s;
  s.reserve(a.size() + b.size());
  s.append(a.data(), a.size()).append(b.data(), b.size());
  return s;
}
inline std::string operator+(std::string_view a, const TText& b) {
  std::string s;
  s.reserve(a.size() + b.size());
  s.append(a.data(), a.size()).append(b.data(), b.size());
  return s;
}
inline std::string operator+(const TText& a, const TText& b) {
  return a + b.view();
}
inline std::string operator+(const TText& a, const char* b) {
  return a + std::string_view(b);
}
inline std::string operator+(const char* a, const TText& b) {
  return std::string_view(a) + b;
}
inline std::string operator+(const TText& a, const std::string& b) {
  return a + std::string_view(b);
}
inline std::string operator+(const std::string& a, const TText& b) {
  return std::string_view(a) + b;
}
inline std::string operator+(std::string&& a, const TText& b) {
  a.append(b.data(), b.size());
  return std::move(a);
}
inline std::string operator+(const TText& a, char b) {
  return a + std::string_view(&b, 1);
}

std::ostream& operator<<(std::ostream& os, const TText& t);

}  // namespace qor

template <>
struct std::hash<qor::TText> {
  size_t operator()(const qor::TText& t) const noexcept {
    return std::hash<std::string_view>()(t.view());
  }
};
