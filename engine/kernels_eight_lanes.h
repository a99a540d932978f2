// The context maps' kernels on eight 16-bit lanes, written once for the two
// instruction sets that run them: kernels_sse2.cpp and kernels_avx2.cpp each
// include this inside a namespace of their own, after <immintrin.h> or
// <emmintrin.h> and after their target is set, so each gets its own copy
// built for its instruction set and neither copy is shared with the other.
// Not for any other file.

// Stores the six inputs of each of the first `lanes` contexts, given as
// eight-lane vectors, context after context (12 bytes each). With `whole`
// all eight are stored: the caller has room behind the last one.
__attribute__((always_inline)) inline void storeInputs(int16_t* out, int lanes, bool whole, __m128i run, __m128i t,
                                                       __m128i both, __m128i v3, __m128i v4, __m128i v5) {
  const __m128i a0 = _mm_unpacklo_epi16(run, t);
  const __m128i a1 = _mm_unpackhi_epi16(run, t);
  const __m128i a2 = _mm_unpacklo_epi16(both, v3);
  const __m128i a3 = _mm_unpackhi_epi16(both, v3);
  const __m128i e0 = _mm_unpacklo_epi16(v4, v5);
  const __m128i e1 = _mm_unpackhi_epi16(v4, v5);
  const __m128i h0 = _mm_unpacklo_epi32(a0, a2);
  const __m128i h1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i h2 = _mm_unpacklo_epi32(a1, a3);
  const __m128i h3 = _mm_unpackhi_epi32(a1, a3);
  // Context k is the 64-bit half k & 1 of h(k/2) and the 32-bit lane
  // k & 3 of e(k/4).
  auto putAll = [&](int16_t* to) {
    auto put = [to](int k, __m128i head, __m128i tail) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(to + 6 * k), head);
      const int32_t rest = _mm_cvtsi128_si32(tail);
      std::memcpy(to + 6 * k + 4, &rest, 4);
    };
    put(0, h0, e0);
    put(1, _mm_unpackhi_epi64(h0, h0), _mm_shuffle_epi32(e0, 1));
    put(2, h1, _mm_shuffle_epi32(e0, 2));
    put(3, _mm_unpackhi_epi64(h1, h1), _mm_shuffle_epi32(e0, 3));
    put(4, h2, e1);
    put(5, _mm_unpackhi_epi64(h2, h2), _mm_shuffle_epi32(e1, 1));
    put(6, h3, _mm_shuffle_epi32(e1, 2));
    put(7, _mm_unpackhi_epi64(h3, h3), _mm_shuffle_epi32(e1, 3));
  };
  if (lanes == 8 || whole) {
    putAll(out);
    return;
  }
  alignas(16) int16_t all[48];
  putAll(all);
  std::memcpy(out, all, static_cast<size_t>(12 * lanes));
}

// contextInputsOfOne on eight lanes; lanes past `lanes` are computed from
// whatever g holds there and stored only with `whole`.
__attribute__((always_inline)) inline void contextInputsOnLanes(const int16_t* g, int lanes, int bit, int partial,
                                                                bool whole, int16_t* out) {
  const __m128i one = _mm_set1_epi16(1);
  const __m128i two = _mm_set1_epi16(2);
  const __m128i all = _mm_set1_epi16(255);
  // Run input: the run byte's next bit while it agrees with the byte so far.
  const __m128i r = _mm_load_si128(reinterpret_cast<const __m128i*>(g));
  const __m128i agrees =
      _mm_cmpeq_epi16(_mm_srl_epi16(_mm_add_epi16(r, _mm_set1_epi16(256)), _mm_cvtsi32_si128(8 - bit)),
                      _mm_set1_epi16(static_cast<int16_t>(partial)));
  const __m128i negative =
      _mm_cmpeq_epi16(_mm_and_si128(_mm_srl_epi16(r, _mm_cvtsi32_si128(7 - bit)), one), _mm_setzero_si128());
  const __m128i st = _mm_load_si128(reinterpret_cast<const __m128i*>(g + 8));
  const __m128i run = _mm_and_si128(_mm_sub_epi16(_mm_xor_si128(st, negative), negative), agrees);

  const __m128i t = _mm_srai_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(g + 16)), 2);
  const __m128i q8 = _mm_srai_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(g + 24)), 4);
  const __m128i rest = _mm_sub_epi16(all, q8);
  const __m128i flags = _mm_load_si128(reinterpret_cast<const __m128i*>(g + 32));
  const __m128i m0 = _mm_cmpeq_epi16(_mm_and_si128(flags, one), one);
  const __m128i m1 = _mm_cmpeq_epi16(_mm_and_si128(flags, two), two);
  // An empty history (state 0) has both counts 0: the same formulas give
  // its inputs 0, 2*q8 - 255, 2*q8 - 255.
  const __m128i both = _mm_sub_epi16(_mm_add_epi16(q8, q8), all);
  const __m128i v3 = _mm_sub_epi16(_mm_and_si128(t, m0), _mm_and_si128(t, m1));
  const __m128i v4 = _mm_sub_epi16(_mm_and_si128(q8, m0), _mm_and_si128(rest, m1));
  const __m128i v5 = _mm_sub_epi16(_mm_and_si128(q8, m1), _mm_and_si128(rest, m0));
  storeInputs(out, lanes, whole, run, t, both, v3, v4, v5);
}

// All seven checksums compared at once.
inline unsigned checksumHitsOnLanes(const uint8_t* bucket, uint16_t checksum) {
  const __m128i head = _mm_load_si128(reinterpret_cast<const __m128i*>(bucket));
  const __m128i hits = _mm_cmpeq_epi16(head, _mm_set1_epi16(static_cast<short>(checksum)));
  return static_cast<unsigned>(_mm_movemask_epi8(hits)) & 0x3FFF;
}
