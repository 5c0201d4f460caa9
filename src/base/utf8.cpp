#include "base/utf8.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace halvern {
namespace {

// Length of the well-formed sequence at s[i], or 0 when the bytes there are not one. On failure
// `bad` is the length of the maximal ill-formed subpart, which is replaced by one U+FFFD (the
// practice Unicode recommends and that browsers follow).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    need = 2;
  } else if (c == 0xED) {
    need = 2, hi = 0x9F;
  } else if (c == 0xF0) {
    need = 3, lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    need = 3;
  } else if (c == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char t = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) return 0;
    bad = k + 1;
  }
  return need + 1;
}

std::uint32_t code_point_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k]));
  };
  switch (len) {
    case 1:
      return b(i);
    case 2:
      return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3:
      return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
             (b(i + 3) & 0x3F);
  }
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Start offset of the code point that ends at s[end - 1]; s is valid UTF-8.
std::size_t last_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

// The code point at s[i] and the bytes it takes; an invalid sequence reads as U+FFFD.
struct Decoded {
  std::uint32_t cp;
  std::size_t len;
  bool valid;
};

Decoded decode_at(std::string_view s, std::size_t i) {
  std::size_t bad = 0;
  const std::size_t n = sequence_at(s, i, bad);
  if (n == 0) return {0xFFFD, bad, false};
  return {code_point_at(s, i, n), n, true};
}

void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Line breaks and control characters; NUL among them, which would end the text in Qt's and
// D-Bus's hands.
bool breaks_line(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

// Right-to-left letters (bidi classes R and AL) by block, and the right-to-left marks. A few
// neutral characters in these blocks only cost an isolate that changes nothing.
bool right_to_left(std::uint32_t cp) {
  return (cp >= 0x0590 && cp <= 0x08FF) || (cp >= 0xFB1D && cp <= 0xFDFF) ||
         (cp >= 0xFE70 && cp <= 0xFEFE) || (cp >= 0x10800 && cp <= 0x10FFF) ||
         (cp >= 0x1E800 && cp <= 0x1EFFF) || cp == 0x200F || cp == 0x061C;
}

constexpr std::uint32_t PDF = 0x202C, FSI = 0x2068, PDI = 0x2069;

bool opens_embedding(std::uint32_t cp) {  // LRE, RLE, LRO, RLO
  return cp == 0x202A || cp == 0x202B || cp == 0x202D || cp == 0x202E;
}

bool opens_isolate(std::uint32_t cp) { return cp >= 0x2066 && cp <= 0x2068; }  // LRI, RLI, FSI

// ICU's character break iterator: UAX #29's extended grapheme clusters, kept current with each
// Unicode version. One per thread, as it keeps the text it walks; opened on the first cut.
struct BreakIteratorCloser {
  void operator()(UBreakIterator* it) const { ubrk_close(it); }
};

UBreakIterator* grapheme_breaks() {
  thread_local std::unique_ptr<UBreakIterator, BreakIteratorCloser> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_FAILURE(status)) it = nullptr;
    return std::unique_ptr<UBreakIterator, BreakIteratorCloser>(it);
  }();
  return iterator.get();
}

// The largest grapheme-cluster boundary of `s` (valid) at or before byte `end`, or nothing when
// ICU cannot say.
std::optional<std::size_t> cluster_start_at_or_before(std::string_view s, std::size_t end) {
  UBreakIterator* breaks = grapheme_breaks();
  if (!breaks || s.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  UText text = UTEXT_INITIALIZER;
  utext_openUTF8(&text, s.data(), static_cast<int64_t>(s.size()), &status);
  ubrk_setUText(breaks, &text, &status);
  std::optional<std::size_t> found;
  if (U_SUCCESS(status)) {
    // For UTF-8 text ICU's offsets are byte offsets; `end` starts a code point.
    const auto offset = static_cast<int32_t>(end);
    if (ubrk_isBoundary(breaks, offset)) {
      found = end;
    } else if (const int32_t at = ubrk_preceding(breaks, offset); at != UBRK_DONE) {
      found = static_cast<std::size_t>(at);
    }
  }
  // The iterator must not keep a text that is about to go.
  UErrorCode reset = U_ZERO_ERROR;
  ubrk_setText(breaks, nullptr, 0, &reset);
  utext_close(&text);
  return found;
}

// `s` (valid) cut to at most `limit` code points, the last of them "…", between whole characters.
std::string bounded(std::string_view s, std::size_t limit) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); i += decode_at(s, i).len) {
    starts.push_back(i);
    if (starts.size() > limit) break;
  }
  if (starts.size() <= limit) return std::string(s);
  const std::size_t keep = limit == 0 ? 0 : limit - 1;
  std::size_t cut = starts[keep];
  // A first character longer than the room (a text of marks alone) is cut by count.
  const std::optional<std::size_t> cluster = cluster_start_at_or_before(s, cut);
  if (cluster && *cluster > 0) cut = *cluster;
  std::string out(s.substr(0, cut));
  return out.append("\xE2\x80\xA6");
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequence_at(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequence_at(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  std::size_t begin = 0, bad = 0;
  while (begin < s.size()) {
    const std::size_t n = sequence_at(s, begin, bad);
    if (n == 0 || !is_white_space(code_point_at(s, begin, n))) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t start = last_start(s, end);
    const std::size_t n = end - start;
    std::size_t check = 0;
    if (sequence_at(s, start, check) != n || !is_white_space(code_point_at(s, start, n))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string single_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode_at(s, i);
    if (breaks_line(d.cp)) {
      gap = !out.empty();
    } else {
      if (gap) out += ' ';
      gap = false;
      if (d.valid) {
        out.append(s.substr(i, d.len));
      } else {
        append_code_point(out, d.cp);
      }
    }
    i += d.len;
  }
  return out;
}

std::string bidi_isolated(std::string_view s) {
  // What is open inside, innermost last: true for an isolate, false for an embedding or override.
  std::vector<bool> open;
  std::string body;
  bool needed = false;
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode_at(s, i);
    bool keep = true;
    if (opens_embedding(d.cp)) {
      open.push_back(false);
      needed = true;
    } else if (opens_isolate(d.cp)) {
      open.push_back(true);
      needed = true;
    } else if (d.cp == PDF) {
      // A PDF never closes an isolate.
      keep = !open.empty() && !open.back();
      if (keep) open.pop_back();
      needed = true;
    } else if (d.cp == PDI) {
      // A PDI closes the innermost isolate and every embedding opened inside it.
      std::size_t isolates = 0;
      for (const bool isolate : open) isolates += isolate ? 1 : 0;
      keep = isolates > 0;
      while (keep && !open.empty()) {
        const bool isolate = open.back();
        open.pop_back();
        if (isolate) break;
      }
      needed = true;
    } else if (right_to_left(d.cp)) {
      needed = true;
    }
    if (keep) {
      if (d.valid) {
        body.append(s.substr(i, d.len));
      } else {
        append_code_point(body, d.cp);
      }
    }
    i += d.len;
  }
  if (!needed) return std::string(s);
  std::string out;
  append_code_point(out, FSI);
  out += body;
  for (auto it = open.rbegin(); it != open.rend(); ++it) append_code_point(out, *it ? PDI : PDF);
  append_code_point(out, PDI);
  return out;
}

std::string one_line(std::string_view s, std::size_t limit) {
  return bidi_isolated(bounded(single_line(s), limit));
}

}  // namespace halvern
