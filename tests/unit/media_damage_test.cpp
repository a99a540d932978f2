// Archives whose media blocks carry what only damage writes: absurd row
// widths and sample formats in the block headers, and JPEG files with absurd
// tables and sizes. The coded streams are made by hand and coded like an
// archive's, then extracted through the library: each must end as Ok with
// its bytes back, or as Damaged, and take no more memory than an undamaged
// archive of every media kind at that level.
#include <gtest/gtest.h>
#include <korvex/korvex.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "coder_roundtrip.h"
#include "scratch_directory.h"
#include "segment_test_util.h"

namespace {

Bytes fixtureBytes(const std::string& name) {
  std::ifstream in(std::string(KORVEX_SOURCE_DIR) + "/tests/fixtures/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Block {
  Block(BlockType t, int i, Bytes p) : Block(static_cast<int>(t), i, std::move(p)) {}
  // A type byte that names no type: only damage writes one.
  Block(int typeByte, int i, Bytes p) : type(typeByte), info(i), payload(std::move(p)) {}
  int type;  // the stored byte
  int info;  // written only for the types that carry one
  Bytes payload;
};

struct StoredFile {
  std::string name;
  std::vector<Block> blocks;
  size_t size;  // listed size: the payloads' unless a case says otherwise
};

bool hasInfo(int type) { return type >= 3 && type <= 6; }  // the image and audio types

// The coded stream of an archive: the file list segment, then the segments
// of every entry.
Bytes stream(const std::vector<StoredFile>& entries) {
  std::string list;
  for (const StoredFile& e : entries) list += std::to_string(e.size) + "\t" + e.name + "\n";
  Bytes s{0};
  putBe32(s, static_cast<uint32_t>(list.size() + 1));
  putText(s, list);
  s.push_back(0);
  for (const StoredFile& e : entries)
    for (const Block& b : e.blocks) {
      s.push_back(static_cast<uint8_t>(b.type));
      putBe32(s, static_cast<uint32_t>(b.payload.size()));
      if (hasInfo(b.type)) putBe32(s, static_cast<uint32_t>(b.info));
      append(s, b.payload);
    }
  return s;
}

StoredFile entry(const std::string& name, std::vector<Block> blocks) {
  size_t size = 0;
  for (const Block& b : blocks) size += b.payload.size();
  return StoredFile{name, std::move(blocks), size};
}

// The JPEG's marker segments: the offset of each FF and its code.
std::vector<std::pair<size_t, int>> markers(const Bytes& d) {
  std::vector<std::pair<size_t, int>> found;
  for (size_t at = 2; at + 4 <= d.size() && d[at] == 0xFF;) {
    found.push_back({at, d[at + 1]});
    if (d[at + 1] == 0xDA) break;
    at += 2 + (d[at + 2] << 8 | d[at + 3]);
  }
  return found;
}

// A small baseline file (16 x 16, with EXIF, restart interval) with change
// applied at every segment of the given marker.
template <typename Change>
Bytes jpegWith(int code, Change change) {
  Bytes d = fixtureBytes("exif-thumbnail.jpg");
  for (auto [at, c] : markers(d))
    if (c == code) change(d, at);
  return d;
}

Bytes samples(size_t n) { return noiseBytes(n, static_cast<uint32_t>(n)); }

struct Outcome {
  korvex::Result result;
  std::string extracted;  // the entries, in list order
};

Outcome extract(const Bytes& coded, int level, const std::vector<StoredFile>& entries) {
  const korvex_test::ScratchDirectory scratch("korvex-media-damage");
  const std::string& dir = scratch.path();
  Bytes archive{'k', 'o', 'r', 'v', 'e', 'x', 0, static_cast<uint8_t>('0' + level)};
  append(archive, compressFresh(coded, level));
  std::ofstream(dir + "/a.korvex", std::ios::binary)
      .write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
  Outcome o;
  o.result = korvex::extractArchive(dir + "/a.korvex", dir + "/out");
  for (const StoredFile& e : entries) {
    std::ifstream in(dir + "/out/" + e.name, std::ios::binary);
    o.extracted.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return o;
}

// What extraction writes: the payloads, 24-bit rows turned back from the
// colour deltas (green, green - red, green - blue) into blue, green, red.
std::string payloads(const std::vector<StoredFile>& entries) {
  std::string all;
  for (const StoredFile& e : entries)
    for (const Block& b : e.blocks) {
      Bytes d = b.payload;
      if (b.type == static_cast<int>(BlockType::Image24b))
        for (size_t row = 0; row + b.info <= d.size(); row += b.info)
          for (size_t p = row; p + 3 <= row + b.info; p += 3) {
            const uint8_t g = d[p], dr = d[p + 1], db = d[p + 2];
            d[p] = static_cast<uint8_t>(g - db);
            d[p + 1] = g;
            d[p + 2] = static_cast<uint8_t>(g - dr);
          }
      all.append(d.begin(), d.end());
    }
  return all;
}

// The memory of an undamaged archive with a block of every media kind.
long long undamagedPeak(int level, const Bytes& jpeg) {
  const std::vector<StoredFile> sound = {
      entry("jpeg", {{BlockType::Jpeg, 0, jpeg}}),
      entry("audio", {{BlockType::Hdr, 0, Bytes(44, 1)}, {BlockType::Audio, 3, samples(2000)}}),
      entry("rgb", {{BlockType::Image24b, 30, samples(600)}}),
      entry("grey", {{BlockType::Image8b, 20, samples(400)}}),
      entry("ink", {{BlockType::Image1b, 6, samples(120)}}),
  };
  const Outcome reference = extract(stream(sound), level, sound);
  // Made without a trailer: whole, but without checksums.
  EXPECT_EQ(reference.result.status, korvex::Status::Unverified) << reference.result.reason;
  EXPECT_TRUE(reference.extracted == payloads(sound));
  return reference.result.memoryPeak;
}

class MediaDamage : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(MediaDamage, AbsurdHeadersAndTablesEndInOrder) {
  const int level = GetParam();
  const Bytes jpeg = fixtureBytes("exif-thumbnail.jpg");
  ASSERT_FALSE(jpeg.empty());
  const long long bound = undamagedPeak(level, jpeg);

  // Blocks the pipeline takes as they are: the models must cope.
  const std::vector<StoredFile> absurd = {
      entry("audio-info", {{BlockType::Audio, INT_MAX, samples(301)},
                           {BlockType::Audio, INT_MIN, samples(302)},
                           {BlockType::Audio, -1, samples(303)},
                           {BlockType::Audio, 8, samples(304)},
                           {BlockType::Audio, 0x12345677, samples(3)}}),
      entry("grey-width", {{BlockType::Image8b, 0, samples(310)},
                           {BlockType::Image8b, -1, samples(311)},
                           {BlockType::Image8b, INT_MIN, samples(312)},
                           {BlockType::Image8b, INT_MAX, samples(313)}}),
      entry("ink-width", {{BlockType::Image1b, 0, samples(320)},
                          {BlockType::Image1b, INT_MAX, samples(321)},
                          {BlockType::Image1b, -7, samples(322)}}),
      // A JPEG block of something else, and JPEG files with damaged segments.
      entry("jpeg-noise", {{BlockType::Jpeg, 0, samples(700)}}),
      entry("dht-counts", {{BlockType::Jpeg, 0,
                            jpegWith(0xC4,
                                     [](Bytes& d, size_t at) {
                                       for (int j = 0; j < 16; ++j) d[at + 5 + j] = 0xFF;
                                     })}}),
      entry("dht-class", {{BlockType::Jpeg, 0, jpegWith(0xC4, [](Bytes& d, size_t at) { d[at + 4] = 0xFF; })}}),
      entry("dht-length",
            {{BlockType::Jpeg, 0, jpegWith(0xC4, [](Bytes& d, size_t at) { d[at + 2] = d[at + 3] = 0xFF; })}}),
      entry("dqt-length",
            {{BlockType::Jpeg, 0, jpegWith(0xDB, [](Bytes& d, size_t at) { d[at + 2] = d[at + 3] = 0xFF; })}}),
      entry("dqt-zeros", {{BlockType::Jpeg, 0, jpegWith(0xDB, [](Bytes& d, size_t at) { d[at + 5] = 0; })}}),
      entry("sof-huge", {{BlockType::Jpeg, 0,
                          jpegWith(0xC0,
                                   [](Bytes& d, size_t at) {
                                     for (int k = 5; k <= 8; ++k) d[at + k] = 0xFF;
                                   })}}),
      entry("sof-zero", {{BlockType::Jpeg, 0,
                          jpegWith(0xC0,
                                   [](Bytes& d, size_t at) {
                                     for (int k = 5; k <= 8; ++k) d[at + k] = 0;
                                   })}}),
      entry("sof-sampling", {{BlockType::Jpeg, 0,
                              jpegWith(0xC0,
                                       [](Bytes& d, size_t at) {
                                         for (int j = 0; j < 3; ++j) d[at + 11 + 3 * j] = 0xFF;
                                       })}}),
      entry("sof-components", {{BlockType::Jpeg, 0, jpegWith(0xC0, [](Bytes& d, size_t at) { d[at + 9] = 0xFF; })}}),
      entry("sos-components", {{BlockType::Jpeg, 0, jpegWith(0xDA, [](Bytes& d, size_t at) { d[at + 4] = 0xFF; })}}),
      entry("sos-selectors", {{BlockType::Jpeg, 0,
                               jpegWith(0xDA,
                                        [](Bytes& d, size_t at) {
                                          for (int i = 0; i < 3; ++i) d[at + 6 + 2 * i] = 0xFF;
                                        })}}),
      entry("app-length",
            {{BlockType::Jpeg, 0, jpegWith(0xE0, [](Bytes& d, size_t at) { d[at + 2] = d[at + 3] = 0xFF; })}}),
      // A damaged scan, then a whole file that starts afresh.
      entry("jpeg-twice", {{BlockType::Jpeg, 0, jpegWith(0xDA, [](Bytes& d, size_t at) { d[at + 20] ^= 0x5A; })},
                           {BlockType::Jpeg, 0, jpeg}}),
  };
  const Outcome o = extract(stream(absurd), level, absurd);
  EXPECT_EQ(o.result.status, korvex::Status::Unverified) << o.result.reason;
  EXPECT_TRUE(o.extracted == payloads(absurd)) << "the blocks did not come back";
  EXPECT_LE(o.result.memoryPeak, bound);
}

INSTANTIATE_TEST_SUITE_P(Levels, MediaDamage, ::testing::Values(1, 5));

// Headers the pipeline rejects: the run ends as damaged, after what decoded
// before them. The checks do not depend on the level: level 1 only, where a
// session is cheap.
TEST(MediaDamage, RejectedHeadersEndAsDamaged) {
  const Bytes jpeg = fixtureBytes("exif-thumbnail.jpg");
  ASSERT_FALSE(jpeg.empty());
  const long long bound = undamagedPeak(1, jpeg);
  const Bytes rows = samples(300);
  std::vector<std::vector<StoredFile>> rejected = {
      {entry("rgb-zero", {{BlockType::Image24b, 0, rows}})},
      {entry("rgb-negative", {{BlockType::Image24b, -3, rows}})},
      {entry("rgb-huge", {{BlockType::Image24b, INT_MAX, rows}})},
      {entry("rgb-partial-row", {{BlockType::Image24b, 7, rows}})},
      {entry("grey", {{BlockType::Image8b, 20, rows}}), entry("audio-type", {{12, 0, rows}})},
  };
  // A media block longer than its file.
  StoredFile longer = entry("jpeg-longer", {{BlockType::Jpeg, 0, jpeg}});
  longer.size -= 100;
  rejected.push_back({longer});
  StoredFile audioLonger = entry("audio-longer", {{BlockType::Audio, 3, rows}});
  audioLonger.size = 10;
  rejected.push_back({entry("ink", {{BlockType::Image1b, 4, rows}}), audioLonger});
  for (const auto& entries : rejected) {
    SCOPED_TRACE(entries.back().name);
    const Outcome r = extract(stream(entries), 1, entries);
    EXPECT_EQ(r.result.status, korvex::Status::Damaged) << r.result.reason;
    EXPECT_LE(r.result.memoryPeak, bound);
  }
}
