// JSON form of the suite's records, driven by one description per record.
//
// A record describes itself once, as a list of (key, member) pairs in declaration order:
//
//   static constexpr auto json_fields() {
//     return std::make_tuple(qjson::F("clienteId", &TQORLicense::ClienteId), ...);
//   }
//
// and that one list drives both directions. Writing goes straight from the record into the
// caller's buffer, with every key in order, <, > and & escaped, times as RFC 3339 and spans as
// integer nanoseconds. Reading follows Boost.JSON's parser event by event straight into the
// record (no document is built): keys match exactly first and otherwise without regard to
// letter case, unknown keys are ignored, and a value of the wrong JSON type leaves that one
// member as it was. Input that is not JSON changes nothing.
//
// Member kinds: int64_t, bool, std::string or qor::TText (written: any text type that converts
// to std::string_view), qor::TTime, std::chrono::nanoseconds, a described record, std::vector
// of any kind, std::optional of any kind (absent is written as null, or left out with
// OmitEmpty; an optional list is the suite's "list never filled"), and qor::TShared of any kind
// (written and read as the value it holds).
#pragma once

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "qorlibs/json_plain.h"
#include "qorlibs/shared_value.h"
#include "qorlibs/text.h"
#include "qorlibs/vtime.h"

namespace qjson {

inline constexpr bool OmitEmpty = true;

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  bool omit_empty;
};

template <class T, class M>
constexpr Field<T, M> F(std::string_view key, M T::*member, bool omit_empty = false) {
  return Field<T, M>{key, member, omit_empty};
}

template <class T>
concept Described = requires {
  T::json_fields();
};

// The field table of a described record, made once per type at compile time: the writer and
// the reader walk this one constant instead of calling json_fields() per object or per field.
template <Described T>
inline constexpr auto kFields = T::json_fields();

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<qor::TShared<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// ---- writing ----

// The writer's output: the caller's string, grown ahead and filled through a pointer, cut to
// what was written at the end. A member is written with one room check for its key and value
// together, then plain stores.
class Sink {
 public:
  // `hint`: about how long the text will be, so that the string grows once.
  explicit Sink(std::string& s, size_t hint = 0)
      : s_(s), mark_(s.size()), hint_(hint), cur_(s.data() + s.size()), end_(cur_) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Room for `n` more characters at the end, written through the pointer; Advance or SetEnd
  // then say how far.
  char* Room(size_t n) {
    if (static_cast<size_t>(end_ - cur_) < n) [[unlikely]]
      Grow(n);
    return cur_;
  }
  void Advance(size_t n) { cur_ += n; }
  void SetEnd(char* p) { cur_ = p; }
  void Put(char c) {
    *Room(1) = c;
    ++cur_;
  }
  void Put(std::string_view v) {
    char* p = Room(v.size());
    Copy(p, v.data(), v.size());
    cur_ += v.size();
  }
  size_t Size() const { return static_cast<size_t>(cur_ - s_.data()); }
  // The character already written at `pos`.
  char& At(size_t pos) { return s_[pos]; }
  // Cuts the string to what was written (or to `mark`).
  void Finish() { s_.resize(Size()); }
  void Finish(size_t mark) { s_.resize(mark); }

  // Short copies (numbers, most texts) inline, without a call into the C library.
  [[gnu::always_inline]] static void Copy(char* dst, const char* src, size_t n) {
    if (n >= 8 && n <= 16) {
      std::memcpy(dst, src, 8);
      std::memcpy(dst + n - 8, src + n - 8, 8);
    } else if (n >= 4 && n < 8) {
      std::memcpy(dst, src, 4);
      std::memcpy(dst + n - 4, src + n - 4, 4);
    } else if (n < 4) {
      for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    } else {
      std::memcpy(dst, src, n);
    }
  }

 private:
  void Grow(size_t n);

  std::string& s_;
  size_t mark_;  // the string's length before this writer
  size_t hint_;
  char* cur_;
  char* end_;
};

// Appends `s` as a JSON string: HTML characters and U+2028/U+2029 escaped, invalid UTF-8
// replaced by U+FFFD so that the output is always valid JSON.
void AppendString(Sink& out, std::string_view s);
void AppendString(std::string& out, std::string_view s);
void AppendInt(Sink& out, int64_t v);
void AppendInt(std::string& out, int64_t v);
bool AppendTime(Sink& out, const qor::TTime& t);

namespace detail {

template <class T, size_t I>
using MemberType =
    std::remove_cvref_t<decltype(std::declval<T&>().*(std::get<I>(kFields<T>).member))>;

// The ,"key": text of member I of T as one constant, so that writing a key is a fixed-size
// copy. The first member of an object writes its comma too; the object turns it into its {.
template <class T, size_t I>
inline constexpr auto kKeyToken = [] {
  constexpr std::string_view key = std::get<I>(kFields<T>).key;
  std::array<char, key.size() + 4> t{};
  t[0] = ',';
  t[1] = '"';
  for (size_t i = 0; i < key.size(); ++i) t[2 + i] = key[i];
  t[key.size() + 2] = '"';
  t[key.size() + 3] = ':';
  return t;
}();
inline constexpr std::array<char, 0> kNoKey{};

inline constexpr size_t kIntMax = 20;  // -9223372036854775808

// "00" to "99": most numbers of a record are below 10 000, written with one or two loads.
inline constexpr std::array<char, 200> kTwoDigits = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

[[gnu::always_inline]] inline char* PutInt(char* p, int64_t v) {
  char* const room_end = p + kIntMax;
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    *p++ = '-';
    u = 0 - u;
  }
  if (u < 100) {
    if (u < 10) {
      *p = static_cast<char>('0' + u);
      return p + 1;
    }
    std::memcpy(p, &kTwoDigits[2 * u], 2);
    return p + 2;
  }
  if (u < 10000) {
    const size_t hi = u / 100, lo = u % 100;
    if (u < 1000) {
      *p = static_cast<char>('0' + hi);
      std::memcpy(p + 1, &kTwoDigits[2 * lo], 2);
      return p + 3;
    }
    std::memcpy(p, &kTwoDigits[2 * hi], 2);
    std::memcpy(p + 2, &kTwoDigits[2 * lo], 2);
    return p + 4;
  }
  return std::to_chars(p, room_end, u).ptr;
}

inline char* PutBool(char* p, bool v) {
  // Five characters either way (room is there), four of them kept for true.
  std::memcpy(p, v ? "true " : "false", 5);
  return p + (v ? 4 : 5);
}

// The `"time"` text, or null when the year is outside 0..9999.
inline char* PutTime(char* p, const qor::TTime& t) {
  const size_t n = qor::FormatRFC3339Nano(p + 1, t);
  if (n == 0) return nullptr;
  p[0] = '"';
  p[n + 1] = '"';
  return p + n + 2;
}

template <class T>
inline constexpr bool kIsText =
    !std::is_arithmetic_v<T> && std::is_convertible_v<const T&, std::string_view>;

template <class V>
bool WriteValue(Sink& out, const V& v);

template <size_t K>
char* PutKey(char* p, const std::array<char, K>& key) {
  if constexpr (K != 0) std::memcpy(p, key.data(), K);
  return p + K;
}

// A member's key (any of the tokens above, or none) and its value.
template <size_t K, class V>
[[gnu::always_inline]] inline bool WriteKeyed(Sink& out, const std::array<char, K>& key,
                                              const V& v) {
  if constexpr (std::is_same_v<V, bool>) {
    out.SetEnd(PutBool(PutKey(out.Room(K + 5), key), v));
    return true;
  } else if constexpr (std::is_integral_v<V> || std::is_same_v<V, std::chrono::nanoseconds>) {
    char* p = PutKey(out.Room(K + kIntMax), key);
    if constexpr (std::is_integral_v<V>)
      out.SetEnd(PutInt(p, static_cast<int64_t>(v)));
    else
      out.SetEnd(PutInt(p, static_cast<int64_t>(v.count())));
    return true;
  } else if constexpr (std::is_same_v<V, qor::TTime>) {
    char* end = PutTime(PutKey(out.Room(K + qor::kRFC3339Max + 2), key), v);
    if (end == nullptr) return false;
    out.SetEnd(end);
    return true;
  } else if constexpr (kIsText<V>) {
    const std::string_view s = v;
    const size_t n = s.size();
    if (n <= 16 && ShortIsPlain(s.data(), n)) {
      char* p = PutKey(out.Room(K + 18), key);
      *p = '"';
      Sink::Copy(p + 1, s.data(), n);
      p[n + 1] = '"';
      out.SetEnd(p + n + 2);
      return true;
    }
    if constexpr (K != 0) out.SetEnd(PutKey(out.Room(K), key));
    AppendString(out, s);
    return true;
  } else {
    if constexpr (K != 0) out.SetEnd(PutKey(out.Room(K), key));
    return WriteValue(out, v);
  }
}

template <class T, size_t I>
[[gnu::always_inline]] inline bool WriteMember(Sink& out, const T& rec) {
  constexpr const auto& f = std::get<I>(kFields<T>);
  using M = MemberType<T, I>;
  const M& v = rec.*(f.member);
  if constexpr (IsOptional<M>::value) {
    if (f.omit_empty) {
      if (!v.has_value()) return true;
      if constexpr (IsVector<typename M::value_type>::value) {
        if (v->empty()) return true;
      }
    }
  } else if constexpr (IsVector<M>::value) {
    if (f.omit_empty && v.empty()) return true;
  }
  return WriteKeyed(out, kKeyToken<T, I>, v);
}

template <class T, size_t... I>
bool WriteObject(Sink& out, const T& v, std::index_sequence<I...>) {
  const size_t open = out.Size();
  if (!(WriteMember<T, I>(out, v) && ...)) return false;
  if (out.Size() == open) {
    out.Put(std::string_view("{}"));
  } else {
    out.At(open) = '{';  // was the first member's comma
    out.Put('}');
  }
  return true;
}

template <class V>
bool WriteValue(Sink& out, const V& v) {
  if constexpr (std::is_arithmetic_v<V> || std::is_same_v<V, qor::TTime> ||
                std::is_same_v<V, std::chrono::nanoseconds> || kIsText<V>) {
    return WriteKeyed(out, kNoKey, v);
  } else if constexpr (IsShared<V>::value) {
    return WriteValue(out, *v);
  } else if constexpr (IsOptional<V>::value) {
    if (!v.has_value()) {
      out.Put(std::string_view("null"));
      return true;
    }
    return WriteValue(out, *v);
  } else if constexpr (IsVector<V>::value) {
    out.Put('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.Put(',');
      first = false;
      if (!WriteValue(out, e)) return false;
    }
    out.Put(']');
    return true;
  } else {
    static_assert(Described<V>, "record without a JSON description");
    return WriteObject(
        out, v, std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(kFields<V>)>>>{});
  }
}

// About how long the texts written of each type are, so that a string is grown to that at
// once. Shared by all threads, and so written only when a text is longer, or less than half
// as long: texts of one type are mostly of one size, and the word then stays unwritten.
template <class T>
inline std::atomic<size_t> usual_size{0};

}  // namespace detail

// Appends the compact JSON of `v` to `out`. On failure (a time outside years 0..9999) `out` is
// restored to its previous length and false is returned.
template <class T>
bool Write(std::string& out, const T& v) {
  const size_t mark = out.size();
  const size_t usual = detail::usual_size<T>.load(std::memory_order_relaxed);
  Sink sink(out, usual);
  if (detail::WriteValue(sink, v)) {
    const size_t size = sink.Size() - mark;
    if (size > usual || size < usual / 2)
      detail::usual_size<T>.store(size, std::memory_order_relaxed);
    sink.Finish();
    return true;
  }
  sink.Finish(mark);
  return false;
}

// Compact JSON text, or empty text when the value cannot be encoded.
template <class T>
std::string Marshal(const T& v) {
  std::string out;
  Write(out, v);
  return out;
}

// ---- reading ----

namespace detail {

// Counts members skipped for a wrong JSON type, for callers that must treat that as a failed
// read (a configuration file is either wholly right or not used).
inline thread_local unsigned type_mismatches = 0;

// The reader works on the text as it is parsed (no document is built): each C++ type it can
// fill is described once, at first use, by a TypeOps, and a record by its table of members.
// A Shared value is read as the value it holds, made the holder's own first.
enum class Kind : unsigned char {
  Bool,
  Int,
  String,
  Time,
  Nanos,
  Record,
  Vector,
  Optional,
  Shared
};

struct TypeOps;
struct FieldOps {
  std::string_view key;
  const TypeOps* type;
  void* (*member)(void* rec);
};
struct TypeOps {
  Kind kind;
  void (*set_int)(void*, int64_t) = nullptr;            // Int
  void (*set_text)(void*, std::string_view) = nullptr;  // String
  const FieldOps* fields = nullptr;                     // Record
  size_t nfields = 0;
  const TypeOps* elem = nullptr;   // Vector, Optional
  void (*clear)(void*) = nullptr;  // Vector: empties it; Optional: resets it
  // Vector: a new last element; Optional: its value, made if absent; Shared: its own value.
  void* (*emplace)(void*) = nullptr;
};

template <class T>
const TypeOps& Ops();

template <class T, size_t... I>
const FieldOps* FieldTable(std::index_sequence<I...>) {
  static const std::array<FieldOps, sizeof...(I)> table = {
      FieldOps{std::get<I>(kFields<T>).key, &Ops<MemberType<T, I>>(), [](void* r) -> void* {
                 return &(static_cast<T*>(r)->*(std::get<I>(kFields<T>).member));
               }}...};
  return table.data();
}

template <class T>
TypeOps MakeOps() {
  TypeOps o{Kind::Bool};
  if constexpr (std::is_same_v<T, bool>) {
    o.kind = Kind::Bool;
  } else if constexpr (std::is_integral_v<T>) {
    o.kind = Kind::Int;
    o.set_int = [](void* p, int64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, qor::TText>) {
    o.kind = Kind::String;
    o.set_text = [](void* p, std::string_view v) {
      static_cast<T*>(p)->assign(v.data(), v.size());
    };
  } else if constexpr (IsShared<T>::value) {
    o.kind = Kind::Shared;
    o.elem = &Ops<std::remove_cvref_t<decltype(*std::declval<T&>())>>();
    o.emplace = [](void* p) -> void* { return &static_cast<T*>(p)->Mutable(); };
  } else if constexpr (std::is_same_v<T, qor::TTime>) {
    o.kind = Kind::Time;
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    o.kind = Kind::Nanos;
  } else if constexpr (IsOptional<T>::value) {
    o.kind = Kind::Optional;
    o.elem = &Ops<typename T::value_type>();
    o.clear = [](void* p) { static_cast<T*>(p)->reset(); };
    o.emplace = [](void* p) -> void* {
      T& v = *static_cast<T*>(p);
      if (!v.has_value()) v.emplace();
      return &*v;
    };
  } else if constexpr (IsVector<T>::value) {
    o.kind = Kind::Vector;
    o.elem = &Ops<typename T::value_type>();
    o.clear = [](void* p) { static_cast<T*>(p)->clear(); };
    o.emplace = [](void* p) -> void* { return &static_cast<T*>(p)->emplace_back(); };
  } else {
    static_assert(Described<T>, "record without a JSON description");
    constexpr size_t n = std::tuple_size_v<std::decay_t<decltype(kFields<T>)>>;
    o.kind = Kind::Record;
    o.fields = FieldTable<T>(std::make_index_sequence<n>{});
    o.nfields = n;
  }
  return o;
}

// Made once per type; the reader then only follows pointers.
template <class T>
const TypeOps& Ops() {
  static const TypeOps ops = MakeOps<T>();
  return ops;
}

// Parses `text` into the value at `obj` described by `type`. False when the text is not JSON
// (the value may then be half filled: Read works on a copy) or its top value has the wrong type.
bool ReadInto(std::string_view text, const TypeOps& type, void* obj);

}  // namespace detail

// Reads JSON text into `v`. Text that is not JSON changes nothing and gives false; a document
// of another shape (say an array where a record is expected) also changes nothing. Keys match
// exactly first and otherwise without regard to letter case; unknown keys are ignored; a value
// of the wrong JSON type leaves that one member as it was.
template <class T>
bool Read(std::string_view text, T& v) {
  T tmp = v;
  if (!detail::ReadInto(text, detail::Ops<T>(), &tmp)) return false;
  v = std::move(tmp);
  return true;
}

// As Read, but also false when any member had a value of the wrong JSON type (the members
// that could be read are still filled).
template <class T>
bool ReadStrict(std::string_view text, T& v) {
  const unsigned before = detail::type_mismatches;
  const bool ok = Read(text, v);
  return ok && detail::type_mismatches == before;
}

}  // namespace qjson
