// The shared blocks of long texts (the layout is described in text.h).
#include "qorlibs/text.h"

#include <new>
#include <ostream>

namespace qor {

void TText::Init(std::string_view s) {
  if (s.size() <= kInline) {
    if (!s.empty()) std::memcpy(u_.inline_chars, s.data(), s.size());  // data() may be null
    SetInlineSize(s.size());
    return;
  }
  void* mem = ::operator new(sizeof(Block) + s.size() + 1);
  Block* b = new (mem) Block{{1}, s.size()};
  std::memcpy(BlockChars(b), s.data(), s.size());
  BlockChars(b)[s.size()] = '\0';
  u_.shared.block = b;
  u_.inline_chars[kInline] = static_cast<char>(kSharedTag);
}

void TText::Free(Block* b) noexcept {
  b->~Block();
  ::operator delete(b);
}

TText& TText::operator+=(std::string_view s) {
  std::string joined;
  joined.reserve(size() + s.size());
  joined.append(data(), size()).append(s.data(), s.size());
  return Assign(joined);
}

std::ostream& operator<<(std::ostream& os, const TText& t) {
  return os << t.view();
}

}  // namespace qor
