// The lexical model: words, numbers, lines and punctuation of text.
#include "models/lexical_model.h"

namespace korvex {

// Turns each completed byte of text into hashed contexts about the word, number, line and
// punctuation around the next byte. The update first advances the running state, then combines it
// with recent history to fill the context array. The shared map asks for new contexts at byte
// boundaries and mixes them at every bit. The state is cumulative, so it has to see each byte once
// and in order.
void updateLexicalContexts(const CodingState& cs, LexicalState& s, uint32_t* contexts) {
  const CodingState& h = cs;
  const uint32_t c = cs.lastFourBytes & 0xFF;
  const uint32_t lc = (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const bool letter = (lc >= 'a' && lc <= 'z') || lc >= 128;

  // Each count equals the set bits of its 32-byte mask, so the bit about to leave at the top is
  // subtracted before the shift.
  s.spaceCount -= s.spaceMask >> 31;
  s.spaceMask <<= 1;
  s.letterCount -= s.letterMask >> 31;
  s.letterMask <<= 1;

  if (letter) {
    s.letterMask += 1;
    s.letterCount += 1;
    // 8416 is 32 * 263, so each new letter moves older ones up five bits and only the last seven
    // still affect the 32-bit hash.
    s.wordHash[0] = s.wordHash[0] * 8416 + lc;
    // This hash runs on across word breaks. 15952 is 16 * 997, so the 24-bit and 20-bit masks
    // below keep the last six and five letters.
    s.textHash = s.textHash * 15952 + lc;
    if (s.wordLength < 45) s.wordLength += 1;
  } else if (s.wordHash[0] != 0) {
    // Shifts from the oldest down, so no hash is overwritten before it is copied. Clearing the
    // open word's hash afterwards makes a run of separators shift just once.
    s.wordHash[5] = s.wordHash[4] * 23;
    s.wordHash[4] = s.wordHash[3] * 19;
    s.wordHash[3] = s.wordHash[2] * 17;
    s.wordHash[2] = s.wordHash[1] * 13;
    s.wordHash[1] = s.wordHash[0] * 11;
    s.wordHash[0] = 0;
    s.previousWordLength = s.wordLength;
    s.wordLength = 0;
  }

  if (lc >= '0' && lc <= '9') {
    s.numberHash[0] = s.numberHash[0] * 8416 + lc;
  } else if (s.numberHash[0] != 0) {
    s.numberHash[1] = s.numberHash[0] * 11;
    s.numberHash[0] = 0;
  }

  const bool punctuation = lc == '.' || lc == '!' || lc == '?' || lc == ',' || lc == ';' || lc == ':';
  if (punctuation) {
    s.sincePunctuation = 0;
  } else if (s.sincePunctuation < 63) {
    s.sincePunctuation += 1;
  }

  if (lc == ' ' || lc == '\n') {
    s.spaceMask += 1;
    s.spaceCount += 1;
    if (lc == '\n') {
      s.previousLineFeed = s.lastLineFeed;
      s.lastLineFeed = cs.bytePosition - 1;
    }
  }

  // This is the 1-based column of the byte to come. With line feeds at 10 and 20 and position 24,
  // the column is 4 and the byte above is at 14.
  int column = cs.bytePosition - s.lastLineFeed;
  if (column > 255) column = 255;
  const uint32_t byteAbove = h.history.at(s.previousLineFeed + column);

  if (column < 2) {
    s.lineStart = 0;
  } else if (column == 2) {
    // At column 2 the last byte is the line's first. Capping at 96 folds all letters together and
    // keeps the value within seven bits.
    s.lineStart = lc < 96 ? static_cast<int>(lc) : 96;
  }

  const uint32_t col = static_cast<uint32_t>(column);
  const uint32_t lineStart = static_cast<uint32_t>(s.lineStart);
  const uint32_t since = static_cast<uint32_t>(s.sincePunctuation);
  const uint32_t spaces = static_cast<uint32_t>(s.spaceCount);
  const uint32_t letters = static_cast<uint32_t>(s.letterCount);
  const uint32_t* w = s.wordHash;
  const uint32_t* num = s.numberHash;
  const uint32_t wordContext = w[0] * 271 + c;
  const uint32_t b1 = h.back(1), b2 = h.back(2), b3 = h.back(3);
  const uint32_t b4 = h.back(4), b5 = h.back(5), b6 = h.back(6);

  uint32_t* x = contexts;
  *x++ = (col << 8) | since;
  *x++ = (s.spaceMask << 8) | since;
  *x++ = (lineStart << 11) | lc;
  *x++ = (col << 8) | lineStart;
  *x++ = (s.spaceMask << 8) | (s.letterMask & 0xFF);
  *x++ = w[2] * 31 + num[0];
  *x++ = w[1] * 31 + num[0];
  *x++ = num[0] * 31 + lc;
  *x++ = num[1] * 31 + num[0];
  *x++ = num[1] * 31 + w[0];
  *x++ = lineStart << 7;
  *x++ = (static_cast<uint32_t>(s.wordLength) << 16) | lc;
  *x++ = (static_cast<uint32_t>(s.previousWordLength) << 8) | col;
  *x++ = (lc << 6) + (spaces >> 1);
  *x++ = (lc << 13) + letters * 64 + spaces;
  *x++ = letters * 64 + spaces;
  *x++ = letters * 64 + spaces + since * 8;
  *x++ = ((cs.lastFourBytes & 0xFFFF) << 9) | lineStart;
  *x++ = wordContext;
  *x++ = w[0];
  *x++ = wordContext + w[1];
  *x++ = w[1] * 31 + w[0];
  *x++ = w[2] * 29 + w[1] + wordContext;
  *x++ = s.textHash & 0xFFFFFF;
  *x++ = s.textHash & 0xFFFFF;
  *x++ = wordContext + w[2];
  *x++ = wordContext + w[3];
  *x++ = wordContext + w[4];
  *x++ = wordContext + w[5];
  *x++ = (b3 << 8) | (b5 << 16) | b1;
  *x++ = (b4 << 8) | (b6 << 16) | b2;
  *x++ = wordContext + w[3] + w[1];
  *x++ = wordContext + w[3] + w[2];
  *x++ = (b1 << 8) | (col << 16) | byteAbove;
  *x++ = (b1 << 8) | byteAbove;
  *x++ = b1 | (col << 8);
  *x++ = lc == ' ' ? col : 0;
  *x++ = col;
}

void LexicalModel::addPredictions(NeuralMixer& mixer) {
  map_.addPredictions(mixer, [&](uint32_t* cx) { updateLexicalContexts(state_, lexicalState_, cx); });
}

}  // namespace korvex
