// The text structure model: letter and separator classes, brackets, markup.
#include "models/text_structure_model.h"

namespace korvex {

namespace {

// Scores are unbounded sums: add and multiply in 32-bit two's complement so
// that a long run wraps the same way on both sides instead of overflowing.
int32_t wrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
// Each class takes three bits, so k must be 0 to 7. The 32 bits hold the last ten classes and two
// bits of the eleventh.
int32_t shiftInClass(int32_t history, int k) {
  return static_cast<int32_t>((static_cast<uint32_t>(history) << 3) | static_cast<uint32_t>(k));
}

constexpr bool isCLetter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool isCPunct(int c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}
constexpr bool isCSpace(int c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

// Classes for every byte value, filled at compile time. The order of the tests decides overlaps:
// tab is 3 because the space test precedes the one for values up to 15, and digits reach 6 because
// punctuation below 64 is already taken. What remains for 7 is 127 to 254.
struct CtypeTable {
  uint8_t g[256];
  constexpr CtypeTable() : g() {
    for (int c = 0; c < 256; ++c) {
      int v = 7;
      if (c == 0)
        v = 0;
      else if (isCLetter(c))
        v = 1;
      else if (isCPunct(c))
        v = 2;
      else if (isCSpace(c))
        v = 3;
      else if (c == 255)
        v = 4;
      else if (c <= 15)
        v = 5;
      else if (c < 64)
        v = 6;
      g[c] = static_cast<uint8_t>(v);
    }
  }
};
constexpr CtypeTable ctypeTable;

}  // namespace

int textCtypeClass(int c) { return ctypeTable.g[c]; }

// Vowels and consonants are classed without regard to case. Bytes outside the named groups are
// split by bit 0x20, so '(' (0x28) gives 7 and '[' (0x5B) gives 0. Results fit the three bits that
// shiftInClass allots.
int textByteClass(int c) {
  const int lc = (c >= 'A' && c <= 'Z') ? c + 32 : c;
  switch (lc) {
    case 'a':
    case 'e':
    case 'i':
    case 'o':
    case 'u': return 1;
    case ' ':
    case '.':
    case ',':
    case '\n': return 3;
    case '\'': return 6;
    default: break;
  }
  if (lc >= 'a' && lc <= 'z') return 2;
  if (lc >= '0' && lc <= '9') return 4;
  return (c & 0x20) ? 7 : 0;
}

// Advances the class histories and scores by the last byte, then derives the contexts from them.
// It must run once per byte, since every call shifts the histories again.
void updateTextStructureContexts(const CodingState& cs, TextStructureState& s, uint32_t* contexts) {
  const int c = static_cast<int>(cs.lastFourBytes & 0xFF);

  const int k = textByteClass(c);
  s.classHistory = shiftInClass(s.classHistory, k);
  // Runs of one class collapse here: "hello" adds 2, 1, 2, 2, 1 to the full history but 2, 1, 2, 1
  // to this one.
  if (k != s.lastClass) {
    s.lastClass = k;
    s.classChangeHistory = shiftInClass(s.classChangeHistory, k);
  }

  bool listed = true;
  switch (c) {
    case '\n':
      s.markupScore = 0;
      s.symbolScore = 0;
      break;
    case ' ': s.markupScore = 0; break;
    case '!':
    case '.':
    case '?': s.symbolScore = 0; break;
    case '"': s.symbolScore = wrapAdd(s.symbolScore, 64); break;
    case '#': s.symbolScore = wrapAdd(s.symbolScore, 8); break;
    case '$': s.symbolScore = wrapAdd(s.symbolScore, 69); break;
    case '%': s.symbolScore = wrapAdd(s.symbolScore, 118); break;
    case '&': s.markupScore = wrapAdd(s.markupScore, 18); break;
    case '\'': s.symbolScore = wrapAdd(s.symbolScore, 66); break;
    // A closing bracket subtracts what its opener added, so balanced text returns to the earlier
    // score. "{[" adds 39 and the matching "]" leaves 22. Line breaks do not clear this score.
    case '(': s.nestingScore = wrapAdd(s.nestingScore, 513); break;
    case ')': s.nestingScore = wrapAdd(s.nestingScore, -513); break;
    case '*': s.symbolScore = wrapAdd(s.symbolScore, 53); break;
    case '-': s.symbolScore = wrapAdd(s.symbolScore, 3); break;
    case '/': s.symbolScore = wrapAdd(s.symbolScore, 17); break;
    // Assigned, not added: a colon discards the symbol sum built up so far.
    case ':': s.symbolScore = 20; break;
    // Closing an entity or tag leaves a small trace instead of zero: "&" then ";" gives 18 / 3 =
    // 6, and "<" then ">" gives 34 / 5 = 6.
    case ';': s.markupScore = s.markupScore / 3; break;
    case '<':
      s.nestingScore = wrapAdd(s.nestingScore, 23);
      s.markupScore = wrapAdd(s.markupScore, 34);
      break;
    case '=': s.symbolScore = wrapAdd(s.symbolScore, 87); break;
    case '>':
      s.nestingScore = wrapAdd(s.nestingScore, -23);
      s.markupScore = s.markupScore / 5;
      break;
    case '@': s.symbolScore = wrapAdd(s.symbolScore, 114); break;
    case '[': s.nestingScore = wrapAdd(s.nestingScore, 17); break;
    case '\\': s.symbolScore = wrapAdd(s.symbolScore, 41); break;
    case ']': s.nestingScore = wrapAdd(s.nestingScore, -17); break;
    case '{': s.nestingScore = wrapAdd(s.nestingScore, 22); break;
    case '|': s.symbolScore = wrapAdd(s.symbolScore, 223); break;
    case '}': s.nestingScore = wrapAdd(s.nestingScore, -22); break;
    default: listed = false; break;
  }
  if (listed) {
    s.plainRun = 0;
  } else if (++s.plainRun > 300) {
    // The 301st unlisted byte in a row drops all scores, so an unclosed bracket stops counting. A
    // space is listed and restarts the run, so ordinary spaced prose rarely gets here.
    s.markupScore = s.symbolScore = s.nestingScore = s.plainRun = 0;
  }

  s.ctypeHistory = shiftInClass(s.ctypeHistory, textCtypeClass(c));

  // Unsigned copies let the products below wrap without signed overflow. A negative score keeps
  // its two's complement low bits: -17 masks to 0xFFEF.
  const uint32_t H = static_cast<uint32_t>(s.classHistory);
  const uint32_t M = static_cast<uint32_t>(s.markupScore);
  const uint32_t S = static_cast<uint32_t>(s.symbolScore);
  const uint32_t N = static_cast<uint32_t>(s.nestingScore);
  const uint32_t P = static_cast<uint32_t>(s.plainRun);
  const uint32_t T = static_cast<uint32_t>(s.ctypeHistory);
  const uint32_t C = static_cast<uint32_t>(c);
  // Divided while still signed, because the result differs once the top bit is set: -1 / 3 is 0,
  // while 0xFFFFFFFF / 3 is 0x55555555.
  const uint32_t thirdH = static_cast<uint32_t>(s.classHistory / 3);  // toward zero
  const CodingState& h = cs;

  // The shifts drop old data on purpose of width: T << 17 keeps five classes, and T & 0x1FF keeps
  // three beneath the high nibbles of the latest bytes.
  uint32_t* x = contexts;
  *x++ = (H * 3 + S * 77 + N * 373 + M) & 0xFFFF;
  *x++ = (H * 31 + S * 27 + M * 281) & 0xFFFF;
  *x++ = (P + M + H * 13 + N * 271) & 0xFFFF;
  *x++ = (N * 7 + S * 17) & 0xFFFF;
  *x++ = (H * 13 + N) & 0xFFFF;
  *x++ = (thirdH + S) & 0xFFFF;
  *x++ = (static_cast<uint32_t>(s.classChangeHistory) * 7 + M) & 0xFFFF;
  *x++ = (C << 16) | (H & 0xFFFF);
  *x++ = ((S * 3) & 0xFFFF) | (C << 16);
  *x++ = (C << 16) | (N & 0xFFFF);
  *x++ = T;
  *x++ = (T << 8) | h.back(1);
  *x++ = h.back(3) | (T << 17) | (static_cast<uint32_t>(h.back(2)) << 8);
  *x++ = ((cs.lastFourBytes & 0xF0F0F0F0) << 9) | (T & 0x1FF);
}

void TextStructureModel::addPredictions(NeuralMixer& mixer) {
  map_.addPredictions(mixer, [&](uint32_t* cx) { updateTextStructureContexts(state_, structure_, cx); });
}

}  // namespace korvex
