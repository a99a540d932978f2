// The follower history model: what followed the last bytes before.
#include "models/follower_history_model.h"

namespace korvex {

// The slots written are keyed by the bytes before the newest one, the slots read by the bytes
// ending with it.
void followerContexts(const CodingState& cs, FollowerTables& t, uint32_t out[9]) {
  const int b1 = cs.back(1), b2 = cs.back(2), b3 = cs.back(3), b4 = cs.back(4);
  const uint32_t c = static_cast<uint32_t>(b1);
  const uint32_t w = cs.lastFourBytes & 0xFFFF;

  // Record first, so a repeated byte already sees itself as its newest follower.
  t.followersOf1[b2] = t.followersOf1[b2] << 8 | c;
  uint16_t& pair = t.followersOf2[b3 << 8 | b2];
  pair = static_cast<uint16_t>(pair << 8 | c);
  uint16_t& triple = t.followersOf3[followerDigest(b4, b3, b2)];
  triple = static_cast<uint16_t>(triple << 8 | c);

  const uint32_t k = static_cast<uint32_t>(followerDigest(b3, b2, b1));
  // The newest follower lands just above the key. If 0x42 and then 0x43 followed 0x41, d1 is
  // 0x424341, out[3] keeps 0x4300 and out[6] 0x4341.
  const uint32_t d1 = t.followersOf1[c] << 8 | c;
  const uint32_t d2 = static_cast<uint32_t>(t.followersOf2[w]) << 16 | w;
  const uint32_t d3 = static_cast<uint32_t>(t.followersOf3[k]) << 16 | k;
  out[0] = d1;
  out[1] = d2;
  out[2] = d3;
  out[3] = d1 & 0xFF00;
  out[4] = d2 & 0xFF0000;
  out[5] = d3 & 0xFF0000;
  out[6] = d1 & 0xFFFF;
  out[7] = d2 & 0xFFFFFF;
  out[8] = d3 & 0xFFFFFF;
}

void FollowerHistoryModel::addPredictions(NeuralMixer& mixer) {
  // The contexts must be computed just once per byte, since each run shifts another follower into
  // the tables.
  map_.addPredictions(mixer, [&](uint32_t* cx) {
    if (!tables_) tables_ = std::make_unique<FollowerTables>();
    followerContexts(state_, *tables_, cx);
  });
}

}  // namespace korvex
