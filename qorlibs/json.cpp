// The non-template half of the record codec: string escaping, integers, and the reader that
// follows the parser's events into a record.
#include "qorlibs/json.h"

// Boost.JSON compiled into this one unit: the inlined parser is about twice as fast as the
// shared library build.
#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>
#include <cstring>

#include "qorlibs/strings.h"

namespace qjson {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
size_t Utf8Len(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const size_t left = s.size() - i;
  const auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// Bytes written as they are: printable ASCII except the quote, the backslash and <, >, &.
constexpr std::array<bool, 256> MakePlain() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = detail::IsPlainByte(static_cast<unsigned char>(c));
  return t;
}
constexpr std::array<bool, 256> kPlain = MakePlain();

// Writes the escape or the checked UTF-8 sequence for the byte at s[i], which is not plain,
// and returns the index after what it took.
size_t EscapeOne(std::string_view s, size_t i, char*& p) {
  const auto put = [&p](const char* text, size_t len) {
    std::memcpy(p, text, len);
    p += len;
  };
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c >= 0x80) {
    const size_t len = Utf8Len(s, i);
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      put((static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029", 6);
      return i + 3;
    }
    if (len != 0) {
      put(s.data() + i, len);
      return i + len;
    }
    put("\\ufffd", 6);
    return i + 1;
  }
  switch (c) {
    case '"':
      put("\\\"", 2);
      break;
    case '\\':
      put("\\\\", 2);
      break;
    case '\n':
      put("\\n", 2);
      break;
    case '\r':
      put("\\r", 2);
      break;
    case '\t':
      put("\\t", 2);
      break;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      put(esc, 6);
    }
  }
  return i + 1;
}

// The text from s[i] on, of which s[i] is not plain, into `p`, which has room for six
// characters per input byte (no byte takes more: \u00XX, \ufffd; \u2028 takes three).
char* EscapeRest(std::string_view s, size_t i, char* p) {
  const size_t n = s.size();
  const char* const in = s.data();
  i = EscapeOne(s, i, p);
#if defined(__SSE2__)
  while (n - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    const unsigned mask = detail::NotPlainMask(v);
    if (mask == 0) {
      i += 16, p += 16;
      continue;
    }
    const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
    i += k, p += k;
    i = EscapeOne(s, i, p);
  }
  if (detail::ShortIsPlain(in + i, n - i)) {
    Sink::Copy(p, in + i, n - i);
    return p + (n - i);
  }
#endif
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (kPlain[c]) {
      *p++ = static_cast<char>(c);
      ++i;
    } else {
      i = EscapeOne(s, i, p);
    }
  }
  return p;
}

}  // namespace

void Sink::Grow(size_t n) {
  const size_t len = Size();
  const size_t written = len - mark_;
  // The length the last text of this kind had, at once; otherwise doubling what this one has
  // taken so far, which keeps the number of grows (and of bytes the string clears) small.
  size_t step = std::max<size_t>(n, 256);
  if (written < hint_)
    step = std::max(step, hint_ - written + hint_ / 16 + 64);
  else
    step = std::max(step, written);
  s_.resize(len + step);
  cur_ = s_.data() + len;
  end_ = s_.data() + s_.size();
}

void AppendString(Sink& out, std::string_view s) {
  const size_t n = s.size();
  const char* const in = s.data();
  // Room for the text copied as it is; an escape asks for more below.
  char* p = out.Room(n + 2);
  *p++ = '"';
  size_t i = 0;
#if defined(__SSE2__)
  // Each block is stored before it is looked at: the room is there, and a clean block (the
  // common case) is then done.
  while (n - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    const unsigned mask = detail::NotPlainMask(v);
    if (mask != 0) {
      const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
      i += k, p += k;
      goto escape;
    }
    i += 16, p += 16;
  }
  if (detail::ShortIsPlain(in + i, n - i)) {
    Sink::Copy(p, in + i, n - i);
    p[n - i] = '"';
    out.SetEnd(p + (n - i) + 1);
    return;
  }
#endif
  while (i < n && kPlain[static_cast<unsigned char>(in[i])]) *p++ = in[i++];
  if (i == n) {
    *p++ = '"';
    out.SetEnd(p);
    return;
  }
#if defined(__SSE2__)
escape:
#endif
  out.SetEnd(p);
  p = out.Room(6 * (n - i) + 1);
  p = EscapeRest(s, i, p);
  *p++ = '"';
  out.SetEnd(p);
}

void AppendString(std::string& out, std::string_view s) {
  Sink sink(out);
  AppendString(sink, s);
  sink.Finish();
}

void AppendInt(Sink& out, int64_t v) {
  out.SetEnd(detail::PutInt(out.Room(detail::kIntMax), v));
}

void AppendInt(std::string& out, int64_t v) {
  Sink sink(out);
  AppendInt(sink, v);
  sink.Finish();
}

bool AppendTime(Sink& out, const qor::TTime& t) {
  char* end = detail::PutTime(out.Room(qor::kRFC3339Max + 2), t);
  if (end == nullptr) return false;
  out.SetEnd(end);
  return true;
}

namespace detail {
namespace {

enum class Json : unsigned char { Null, Bool, Number, String, Object, Array };

const TypeOps* Base(const TypeOps* t) {
  while (t->kind == Kind::Optional || t->kind == Kind::Shared) t = t->elem;
  return t;
}

bool Fits(Kind k, Json j) {
  switch (k) {
    case Kind::Bool:
      return j == Json::Bool;
    case Kind::Int:
    case Kind::Nanos:
      return j == Json::Number;
    case Kind::String:
    case Kind::Time:
      return j == Json::String;
    case Kind::Record:
      return j == Json::Object;
    case Kind::Vector:
      return j == Json::Array;
    case Kind::Optional:
    case Kind::Shared:
      break;
  }
  return false;
}

// Key texts are short: compared in words inline rather than through the C library.
inline bool SameKey(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  const auto word = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8)
      if (word(x + i) != word(y + i)) return false;
    return word(x + n - 8) == word(y + n - 8);
  }
  if (n >= 4) {
    uint32_t a0, a1, b0, b1;
    std::memcpy(&a0, x, 4), std::memcpy(&a1, x + n - 4, 4);
    std::memcpy(&b0, y, 4), std::memcpy(&b1, y + n - 4, 4);
    return a0 == b0 && a1 == b1;
  }
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

// Through the optionals and shared holders down to the value, making each one present and
// the holder's own.
void* Open(const TypeOps* t, void* p) {
  while (t->kind == Kind::Optional || t->kind == Kind::Shared) {
    p = t->emplace(p);
    t = t->elem;
  }
  return p;
}

constexpr size_t kMaxDepth = 32;

// The parser's handler: a stack of the records and lists being filled, the place the next
// value goes to, and a depth counter for values that are skipped whole (unknown keys, values
// of the wrong type).
class Handler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Handler(const TypeOps* root, void* obj) : want_(root), target_(obj) {}

  bool root_ok = true;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code&) {
    if (skip_ != 0) return ++skip_, true;
    const TypeOps* t;
    void* p;
    if (!Target(Json::Object, t, p)) return skip_ = 1, true;
    p = Open(t, p);
    Push(Base(t), p);
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    if (skip_ != 0) return --skip_, true;
    --depth_;
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    if (skip_ != 0) return ++skip_, true;
    const TypeOps* t;
    void* p;
    if (!Target(Json::Array, t, p)) return skip_ = 1, true;
    p = Open(t, p);
    t = Base(t);
    t->clear(p);
    Push(t, p);
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    if (skip_ != 0) return --skip_, true;
    --depth_;
    return true;
  }

  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    if (skip_ == 0) text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    if (skip_ != 0) return true;
    std::string_view key = s;
    if (!text_.empty()) {
      text_.append(s.data(), s.size());
      key = text_;
    }
    Key(key);
    text_.clear();
    return true;
  }

  bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
    if (skip_ == 0) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(std::string_view s, std::size_t, boost::system::error_code&) {
    if (skip_ != 0) return true;
    std::string_view v = s;
    if (!text_.empty()) {
      text_.append(s.data(), s.size());
      v = text_;
    }
    const TypeOps* t;
    void* p;
    if (Target(Json::String, t, p)) {
      if (Base(t)->kind == Kind::Time) {
        qor::TTime time;
        if (qor::ParseRFC3339(v, time))
          *static_cast<qor::TTime*>(Open(t, p)) = time;
        else
          ++type_mismatches;
      } else {
        Base(t)->set_text(Open(t, p), v);
      }
    }
    text_.clear();
    return true;
  }

  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t v, std::string_view, boost::system::error_code&) {
    Int(v, true);
    return true;
  }
  bool on_uint64(uint64_t v, std::string_view, boost::system::error_code&) {
    Int(static_cast<int64_t>(v), v <= static_cast<uint64_t>(INT64_MAX));
    return true;
  }
  bool on_double(double, std::string_view, boost::system::error_code&) {
    Int(0, false);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    const TypeOps* t;
    void* p;
    if (skip_ == 0 && Target(Json::Bool, t, p)) *static_cast<bool*>(Open(t, p)) = b;
    return true;
  }
  bool on_null(boost::system::error_code&) {
    const TypeOps* t;
    void* p;
    if (skip_ == 0) Target(Json::Null, t, p);
    return true;
  }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

 private:
  struct Frame {
    const TypeOps* type;  // a Record or a Vector
    void* obj;
    size_t hint;  // members usually arrive in declaration order
  };

  void Push(const TypeOps* t, void* p) { frames_[depth_++] = Frame{t, p, 0}; }

  // Where a value of JSON type `j` goes: false when it goes nowhere (an unknown key, or a value
  // of the wrong type, which is counted). A null for an optional resets it here.
  bool Target(Json j, const TypeOps*& t, void*& p) {
    const bool top = depth_ == 0;
    if (!top && frames_[depth_ - 1].type->kind == Kind::Vector) {
      // Every element takes a place in the list, also one of the wrong type (left at zero).
      Frame& f = frames_[depth_ - 1];
      p = f.type->emplace(f.obj);
      t = f.type->elem;
    } else {
      t = want_;
      p = target_;
      want_ = nullptr;
      if (t == nullptr) return false;
    }
    if (t->kind == Kind::Optional && j == Json::Null) {
      t->clear(p);
      return false;
    }
    if (!Fits(Base(t)->kind, j)) {
      if (top)
        root_ok = false;
      else
        ++type_mismatches;
      return false;
    }
    return true;
  }

  void Int(int64_t v, bool fits) {
    const TypeOps* t;
    void* p;
    if (skip_ != 0 || !Target(Json::Number, t, p)) return;
    if (!fits) {
      ++type_mismatches;
      return;
    }
    const TypeOps* b = Base(t);
    if (b->kind == Kind::Int)
      b->set_int(Open(t, p), v);
    else
      *static_cast<std::chrono::nanoseconds*>(Open(t, p)) = std::chrono::nanoseconds(v);
  }

  void Key(std::string_view key) {
    Frame& f = frames_[depth_ - 1];
    const FieldOps* fields = f.type->fields;
    const size_t n = f.type->nfields;
    size_t found = n;
    if (f.hint < n && SameKey(fields[f.hint].key, key)) {
      found = f.hint;
    } else {
      for (size_t i = 0; i < n; ++i)
        if (SameKey(fields[i].key, key)) {
          found = i;
          break;
        }
      if (found == n)
        for (size_t i = 0; i < n; ++i)
          if (u_strings::IEquals(fields[i].key, key)) {
            found = i;
            break;
          }
    }
    if (found == n) {
      want_ = nullptr;
      return;
    }
    want_ = fields[found].type;
    target_ = fields[found].member(f.obj);
    f.hint = found + 1;
  }

  const TypeOps* want_;
  void* target_;
  unsigned skip_ = 0;
  size_t depth_ = 0;
  std::array<Frame, kMaxDepth + 1> frames_;
  std::string text_;  // a key or a text that came in parts
};

}  // namespace

bool ReadInto(std::string_view text, const TypeOps& type, void* obj) {
  boost::json::parse_options opt;
  // Texts from peers may carry stray bytes; they are kept and written back as U+FFFD.
  opt.allow_invalid_utf8 = true;
  opt.max_depth = kMaxDepth;
  boost::json::basic_parser<Handler> parser(opt, &type, obj);
  boost::system::error_code ec;
  const size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || !parser.done() || n != text.size()) return false;
  return parser.handler().root_ok;
}

}  // namespace detail
}  // namespace qjson
