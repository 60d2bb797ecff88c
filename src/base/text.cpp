/*
 * Decodes, trims, quotes, splits and lower-cases UTF-8 text. DecodeRune is the base of the
 * Unicode-aware helpers: they walk the text rune by rune and move on by the length it returns. An
 * invalid byte comes back as -1 with length 1, so such a walk still advances and each caller
 * decides what to do with the byte. The ASCII helpers work on plain bytes instead.
 */
#include "base/text.h"

#include <cstdint>

namespace vantrel::base {

std::pair<int32_t, size_t> DecodeRune(std::string_view text, size_t pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1};
  // The lead byte tells the length; 0 marks a continuation byte, which cannot start a sequence.
  // The end of the text is checked next, before any further byte is read.
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || pos + length > text.size()) return {-1, 1};
  // The mask keeps the payload bits of the lead: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For D0
  // 96 that is 0x10, and the loop makes it (0x10 << 6) | 0x16 = 0x416.
  int32_t rune = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return {-1, 1};
    rune = (rune << 6) | (next & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the last code point. C0 80 would decode to
  // 0, below the 0x80 a two-byte form must reach.
  static constexpr int32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  if (rune < kMinForLength[length] || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {-1, 1};
  return {rune, length};
}

namespace {

bool IsSpaceRune(int32_t rune) {
  switch (rune) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range stops before U+200B, the zero-width space, which does not count as white space.
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

// Length of the white-space rune that ends at `end`, or 0.
size_t SpaceRuneEndingAt(std::string_view text, size_t end) {
  // Tries ever longer tails until one decodes to exactly its own length. For C2 A0 the tail A0
  // alone is invalid, then both bytes give U+00A0 and the answer is 2. A stray byte at the end
  // matches no length and gives 0, which stops the trimming.
  for (size_t length = 1; length <= 4 && length <= end; ++length) {
    auto [rune, size] = DecodeRune(text, end - length);
    if (rune >= 0 && size == length) return IsSpaceRune(rune) ? length : 0;
  }
  return 0;
}

// Decides what Quote may copy as it stands; a rune refused here is written as an escape, so
// invisible or text-reordering characters show up in the output.
bool IsPrintableRune(int32_t rune) {
  if (rune < 0x20 || rune == 0x7F) return false;
  if (rune >= 0x80 && rune < 0xA0) return false;   // C1 controls
  if (rune == 0xAD) return false;                  // soft hyphen
  if (rune >= 0x2028 && rune <= 0x202E) return false;  // line/paragraph separators, bidi controls
  if (rune >= 0x2060 && rune <= 0x206F) return false;  // invisible formatting
  if (rune == 0xFEFF || (rune >= 0xFFF9 && rune <= 0xFFFB)) return false;
  if (rune >= 0xE000 && rune <= 0xF8FF) return false;  // private use
  return true;
}

// The reverse of DecodeRune: the number of bytes follows from the value, and 0x416 becomes D0 96.
// The rune must be a valid code point, as nothing is checked here.
void AppendRune(std::string& out, int32_t rune) {
  const auto byte = [&out](int32_t value) { out += static_cast<char>(value); };
  if (rune < 0x80) {
    byte(rune);
  } else if (rune < 0x800) {
    byte(0xC0 | (rune >> 6));
    byte(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    byte(0xE0 | (rune >> 12));
    byte(0x80 | ((rune >> 6) & 0x3F));
    byte(0x80 | (rune & 0x3F));
  } else {
    byte(0xF0 | (rune >> 18));
    byte(0x80 | ((rune >> 12) & 0x3F));
    byte(0x80 | ((rune >> 6) & 0x3F));
    byte(0x80 | (rune & 0x3F));
  }
}

// The simple lower-case mapping of the scripts ToLower covers. In the "pairs" blocks every capital
// is followed by its small letter.
int32_t LowerRune(int32_t r) {
  struct Shift {
    int32_t first, last, delta;
  };
  static constexpr Shift kShifted[] = {
      {'A', 'Z', 32},        {0x00C0, 0x00D6, 32},  {0x00D8, 0x00DE, 32},  {0x0388, 0x038A, 37},
      {0x038E, 0x038F, 63},  {0x0391, 0x03A1, 32},  {0x03A3, 0x03AB, 32},  {0x0400, 0x040F, 80},
      {0x0410, 0x042F, 32},  {0x0531, 0x0556, 48},  {0xFF21, 0xFF3A, 32},
  };
  struct Pairs {
    int32_t first, last;  // `first` is a capital
  };
  static constexpr Pairs kPairs[] = {
      {0x0100, 0x012F}, {0x0132, 0x0137}, {0x0139, 0x0148}, {0x014A, 0x0177}, {0x0179, 0x017E},
      {0x03D8, 0x03EF}, {0x0460, 0x0481}, {0x048A, 0x04BF}, {0x04C1, 0x04CE}, {0x04D0, 0x052F},
      {0x1E00, 0x1E95}, {0x1EA0, 0x1EFF},
  };
  struct Single {
    int32_t from, to;
  };
  static constexpr Single kSingles[] = {
      {0x0130, 'i'},    {0x0178, 0x00FF}, {0x0386, 0x03AC}, {0x038C, 0x03CC},
      {0x04C0, 0x04CF}, {0x1E9E, 0x00DF},
  };
  // No rune falls under two tables, since the singles lie in gaps between the ranges; the order of
  // the three loops therefore does not affect the result.
  for (const Shift& s : kShifted) {
    if (r >= s.first && r <= s.last) return r + s.delta;
  }
  for (const Pairs& p : kPairs) {
    // Capitals are found by their distance from `first`, not by their own parity, because some
    // ranges start at an odd code point: 0x0139 becomes 0x013A, and 0x013A stays.
    if (r >= p.first && r <= p.last) return (r - p.first) % 2 == 0 ? r + 1 : r;
  }
  for (const Single& s : kSingles) {
    if (r == s.from) return s.to;
  }
  return r;
}

void AppendHex(std::string& out, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Starts at the highest digit and keeps leading zeros: the value 1 with two digits gives "01".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

// Returns a view into the caller's text, valid only as long as that text. Invalid bytes are not
// white space and stop the trimming on either side. In an all-space text `begin` reaches the end,
// so the second loop does not run.
std::string_view TrimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    auto [rune, length] = DecodeRune(text, begin);
    if (rune < 0 || !IsSpaceRune(rune)) break;
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t length = SpaceRuneEndingAt(text, end);
    if (length == 0) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

bool IsBlank(std::string_view text) { return TrimSpace(text).empty(); }

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t pos = 0; pos < text.size();) {
    auto [rune, length] = DecodeRune(text, pos);
    if (rune < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[pos]), 2);
      pos += 1;
      continue;
    }
    // The quote and the backslash are printable, so they must be caught here before the default
    // branch copies them unescaped.
    switch (rune) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintableRune(rune)) {
          out.append(text.substr(pos, length));
        } else if (rune < 0x80) {
          out += "\\x";
          AppendHex(out, static_cast<uint32_t>(rune), 2);
        } else if (rune <= 0xFFFF) {
          out += "\\u";
          AppendHex(out, static_cast<uint32_t>(rune), 4);
        } else {
          out += "\\U";
          AppendHex(out, static_cast<uint32_t>(rune), 8);
        }
    }
    pos += length;
  }
  out += '"';
  return out;
}

std::vector<std::string> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  // An empty separator skips the loop, and the whole text comes back as one part. Otherwise there
  // is one part more than there are separators, so "a,,b" gives "a", "" and "b".
  while (!separator.empty()) {
    size_t found = text.find(separator, start);
    if (found == std::string_view::npos) break;
    parts.emplace_back(text.substr(start, found - start));
    start = found + separator.size();
  }
  parts.emplace_back(text.substr(start));
  return parts;
}

std::string ToLowerASCII(std::string_view text) {
  std::string out(text);
  // Working by bytes is enough: every byte of a multi-byte UTF-8 sequence is 0x80 or above and
  // cannot match 'A' to 'Z'.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToLower(std::string_view text) {
  std::string out;
  // Only an estimate, since a small letter can take fewer bytes than its capital: U+1E9E has three
  // and U+00DF two.
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    auto [rune, length] = DecodeRune(text, pos);
    if (rune < 0) {
      out += text[pos];
    } else {
      AppendRune(out, LowerRune(rune));
    }
    pos += length;
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Lower-casing ASCII keeps the length, so texts of different sizes are told apart without making
  // copies.
  return a.size() == b.size() && ToLowerASCII(a) == ToLowerASCII(b);
}

std::string Join(const std::vector<std::string>& entries, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += separator;
    out += entries[i];
  }
  return out;
}

}  // namespace vantrel::base
