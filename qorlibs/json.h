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
// Member kinds: int64_t, bool, std::string, qor::TText, qor::TTime, std::chrono::nanoseconds, a
// described record, std::vector of any kind, std::optional of any kind (absent is written as
// null, or left out with OmitEmpty; an optional list is the suite's "list never filled"), and
// qor::TShared of any kind (written and read as the value it holds).
#pragma once

#include <array>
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
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<qor::TShared<T>> : std::true_type {};

// ---- writing ----

// The writer's output: the caller's string, grown ahead and filled through a pointer, cut to
// what was written at the end. Appending a member costs a bounds check and a copy, not a call
// into std::string per piece.
class Sink {
 public:
  explicit Sink(std::string& s) : s_(s), len_(s.size()) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Room for `n` more characters at the end; Advance says how many were used.
  char* Room(size_t n) {
    if (s_.size() - len_ < n) Grow(n);
    return s_.data() + len_;
  }
  void Advance(size_t n) { len_ += n; }
  void Put(char c) {
    *Room(1) = c;
    ++len_;
  }
  void Put(std::string_view v) {
    char* p = Room(v.size());
    Copy(p, v.data(), v.size());
    len_ += v.size();
  }
  size_t Size() const { return len_; }
  // Cuts the string to what was written (or to `mark`).
  void Finish() { s_.resize(len_); }
  void Finish(size_t mark) { s_.resize(mark); }

  // Short copies (keys, numbers, most texts) inline, without a call into the C library.
  static void Copy(char* dst, const char* src, size_t n) {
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
  size_t len_;
};

// Appends `s` as a JSON string: HTML characters and U+2028/U+2029 escaped, invalid UTF-8
// replaced by U+FFFD so that the output is always valid JSON.
void AppendString(Sink& out, std::string_view s);
void AppendString(std::string& out, std::string_view s);
void AppendInt(Sink& out, int64_t v);
void AppendInt(std::string& out, int64_t v);
bool AppendTime(Sink& out, const qor::TTime& t);

template <class T>
bool WriteValue(Sink& out, const T& v);

template <class T, class M>
bool WriteField(Sink& out, const T& rec, const Field<T, M>& f, std::string_view token,
                bool& first) {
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
  // The token is ,"key": and the first member leaves out the comma.
  if (first) token.remove_prefix(1);
  first = false;
  out.Put(token);
  return WriteValue(out, v);
}

namespace detail {

// The ,"key": texts of a record's members, made once per type.
template <class T, size_t... I>
const std::array<std::string, sizeof...(I)>& KeyTokens(std::index_sequence<I...>) {
  static const std::array<std::string, sizeof...(I)> tokens = {
      (std::string(",\"") + std::string(std::get<I>(kFields<T>).key) + "\":")...};
  return tokens;
}

template <class T, size_t... I>
bool WriteObject(Sink& out, const T& v, std::index_sequence<I...> seq) {
  const auto& tokens = KeyTokens<T>(seq);
  bool first = true;
  out.Put('{');
  const bool ok = (WriteField(out, v, std::get<I>(kFields<T>), tokens[I], first) && ...);
  out.Put('}');
  return ok;
}

}  // namespace detail

template <class T>
bool WriteValue(Sink& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out.Put(v ? std::string_view("true") : std::string_view("false"));
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    AppendInt(out, static_cast<int64_t>(v));
    return true;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, qor::TText>) {
    AppendString(out, std::string_view(v));
    return true;
  } else if constexpr (std::is_same_v<T, qor::TTime>) {
    return AppendTime(out, v);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    AppendInt(out, v.count());
    return true;
  } else if constexpr (IsShared<T>::value) {
    return WriteValue(out, *v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v.has_value()) {
      out.Put(std::string_view("null"));
      return true;
    }
    return WriteValue(out, *v);
  } else if constexpr (IsVector<T>::value) {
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
    static_assert(Described<T>, "record without a JSON description");
    return detail::WriteObject(
        out, v, std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(kFields<T>)>>>{});
  }
}

// Appends the compact JSON of `v` to `out`. On failure (a time outside years 0..9999) `out` is
// restored to its previous length and false is returned.
template <class T>
bool Write(std::string& out, const T& v) {
  const size_t mark = out.size();
  Sink sink(out);
  if (WriteValue(sink, v)) {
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

bool AsciiIEquals(std::string_view a, std::string_view b);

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
  void (*set_int)(void*, int64_t) = nullptr;  // Int
  void (*set_text)(void*, std::string_view) = nullptr;  // String
  const FieldOps* fields = nullptr;           // Record
  size_t nfields = 0;
  const TypeOps* elem = nullptr;   // Vector, Optional
  void (*clear)(void*) = nullptr;  // Vector: empties it; Optional: resets it
  // Vector: a new last element; Optional: its value, made if absent; Shared: its own value.
  void* (*emplace)(void*) = nullptr;
};

template <class T>
const TypeOps& Ops();

template <class T, size_t I>
using MemberType =
    std::remove_cvref_t<decltype(std::declval<T&>().*(std::get<I>(kFields<T>).member))>;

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
  } else if constexpr (std::is_same_v<T, qor::TTime>) {
    o.kind = Kind::Time;
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    o.kind = Kind::Nanos;
  } else if constexpr (IsShared<T>::value) {
    o.kind = Kind::Shared;
    o.elem = &Ops<std::remove_cvref_t<decltype(*std::declval<T&>())>>();
    o.emplace = [](void* p) -> void* { return &static_cast<T*>(p)->Mutable(); };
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
