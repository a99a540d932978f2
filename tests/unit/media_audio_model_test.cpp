// The audio model: sample access in every format, the saturating floor, the least-squares solves'
// cadence and prediction, the frame bit counter across blocks, and every format's round trip.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "coder_roundtrip.h"
#include "coding_state_driver.h"
#include "engine/mixer.h"
#include "media/audio_model.h"
#include "models/column_model.h"
#include "models/core_model.h"

namespace {

uint32_t nextRandom(uint32_t& s) {
  s = s * 1664525u + 1013904223u;
  return s >> 8;
}

// Samples of a channel: two sines and a little noise, in 16-bit range.
std::vector<int> tone(int count, double period, int amplitude, uint32_t seed) {
  std::vector<int> out(count);
  for (int t = 0; t < count; ++t) {
    const double v = amplitude * std::sin(6.283185307179586 * t / period) +
                     amplitude / 3.0 * std::sin(6.283185307179586 * t / (period * 0.37));
    out[t] = static_cast<int>(std::lround(v)) + static_cast<int>(nextRandom(seed) % 5) - 2;
  }
  return out;
}

// Interleaved frames of the given format from one sequence per channel;
// 16-bit samples are scaled down to 8 bits for the 8-bit formats.
Bytes encodeSamples(int format, const std::vector<std::vector<int>>& channels) {
  Bytes out;
  const bool wide = format & 2;
  for (size_t t = 0; t < channels[0].size(); ++t) {
    for (const auto& ch : channels) {
      const int v = ch[t];
      if (!wide) {
        const int s8 = v >> 8;
        out.push_back(static_cast<uint8_t>(format == 4 || format == 5 ? s8 : s8 + 128));
      } else if (format == 6 || format == 7) {
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
      } else {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
      }
    }
  }
  return out;
}

Bytes audioOf(int format, int frames, uint32_t seed) {
  std::vector<std::vector<int>> channels{tone(frames, 37.5, 9000, seed)};
  if (format & 1) channels.push_back(tone(frames, 51.25, 7000, seed + 1));
  return encodeSamples(format, channels);
}

// Runs the audio model alone over the bytes of Audio blocks, bit by bit, as
// the core model would: update, inputs and selectors, mix, then the bit.
class AudioDriver {
 public:
  explicit AudioDriver(int level) : state_(resetCodingState(level)), column_(state_) {
    model_ = std::make_unique<AudioModel>(state_, column_);
    mixer_ =
        std::make_unique<NeuralMixer>(state_, CoreModel::kInputs, CoreModel::kWeightSets, CoreModel::kSelectors, 0);
  }

  AudioModel& model() { return *model_; }

  // onBit runs after the model's call for every bit, onByte before the first
  // bit of every byte (with the byte about to be coded).
  void codeBlock(const Bytes& data, int format, const std::function<void()>& onBit = {},
                 const std::function<void(int)>& onByte = {}) {
    for (size_t k = 0; k < data.size(); ++k) {
      state_.blockPosition = static_cast<int>(k);
      for (int i = 7; i >= 0; --i) {
        mixer_->update();
        model_->addPredictions(*mixer_, format);
        if (i == 7 && onByte) onByte(data[k]);
        if (onBit) onBit();
        mixer_->mix();
        codeBit((data[k] >> i) & 1);
      }
    }
  }

  const NeuralMixer& mixer() const { return *mixer_; }

 private:
  CodingState& state_;
  ColumnModel column_;
  std::unique_ptr<AudioModel> model_;
  std::unique_ptr<NeuralMixer> mixer_;
};

}  // namespace

// The sample access table, on the last eight bytes 0x48 0x37 0x96 0x25 0x14
// 0xF3 0x02 0x81 (back(8) .. back(1)).
TEST(AudioModel, SampleAccessOfEveryFormat) {
  CodingState& state = resetCodingState(1);
  ColumnModel column(state);
  AudioModel model(state, column);
  for (int k = 0; k < 20; ++k) codeByte(0);
  for (int b : {0x48, 0x37, 0x96, 0x25, 0x14, 0xF3, 0x02, 0x81}) codeByte(static_cast<uint8_t>(b));
  struct Case {
    int format, frameBytes;
    int own1, own2, other1, other2;  // sampleBack(1, 2), otherSample(1, 2)
  };
  const Case cases[] = {
      {0, 1, 1, -126, 0, 0},               // unsigned 8-bit
      {1, 2, -126, -108, 1, 115},          // unsigned 8-bit stereo
      {2, 2, -32510, -3308, 0, 0},         // 16-bit little-endian
      {3, 4, -3308, 14152, -32510, 9622},  // 16-bit little-endian stereo
      {4, 1, -127, 2, 0, 0},               // signed 8-bit
      {5, 2, 2, 20, -127, -13},            // signed 8-bit stereo
      {6, 2, 641, 5363, 0, 0},             // 16-bit big-endian
      {7, 4, 5363, 18487, 641, -27099},    // 16-bit big-endian stereo
      // Damaged info words: the frame follows bits 0 and 1, samples read 0.
      {8, 1, 0, 0, 0, 0},
      {11, 4, 0, 0, 0, 0},
      {-1, 4, 0, 0, 0, 0},
      {0x7FFFFFFE, 2, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    model.setFormat(c.format);
    EXPECT_EQ(model.frameBytes(), c.frameBytes);
    EXPECT_EQ(model.sampleBack(1), c.own1);
    EXPECT_EQ(model.sampleBack(2), c.own2);
    EXPECT_EQ(model.otherSample(1), c.other1);
    EXPECT_EQ(model.otherSample(2), c.other2);
  }
}

TEST(AudioModel, PredictionToIntFloorsAndSaturates) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    int expected;
  } cases[] = {
      {2.5, 2},
      {-2.5, -3},
      {-0.25, -1},
      {2147483647.9, INT_MAX},
      {2147483648.0, INT_MAX},
      {1e300, INT_MAX},
      {inf, INT_MAX},
      {-2147483648.0, INT_MIN},
      {-2147483648.5, INT_MIN},
      {-inf, INT_MIN},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(saturatingFloor(c.v), c.expected) << c.v;
}

// Digital silence: every pivot rounds to 0, so every solve is abandoned and
// the prediction stays the last sample, 0.
TEST(AudioModel, SilenceAbandonsEverySolve) {
  for (int format : {2, 3}) {
    SCOPED_TRACE(format);
    AudioDriver driver(8);
    const int frameBytes = format == 3 ? 4 : 2;
    driver.codeBlock(Bytes(200 * frameBytes, 0), format, [&] {
      for (int ch = 0; ch < (format & 1) + 1; ++ch) EXPECT_EQ(driver.model().channel(ch).prediction, 0);
    });
    for (int ch = 0; ch < (format & 1) + 1; ++ch) {
      const AudioModel::Channel& c = driver.model().channel(ch);
      EXPECT_EQ(c.solvesAttempted, 199);  // level 8 solves after every sample but the first
      EXPECT_EQ(c.solvesCompleted, 0);
      EXPECT_EQ(c.weights[1], 1.0);
    }
  }
}

// A solve every 256 >> level samples per channel; until one completes after
// more than K + 1 samples the prediction repeats the last sample; after that
// it tracks a tone far better than repeating does.
TEST(AudioModel, SolveCadenceAndPrediction) {
  struct Case {
    int level, format;
  };
  for (const Case& c : {Case{1, 6}, Case{5, 6}, Case{5, 3}, Case{8, 7}, Case{8, 2}}) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " format " << c.format);
    const int frames = 1200;
    const Bytes data = audioOf(c.format, frames, 11);
    AudioDriver driver(c.level);
    AudioModel& model = driver.model();
    const int sampleBytes = 2, channels = (c.format & 1) + 1, frameBytes = sampleBytes * channels;
    double errorModel = 0, errorRepeat = 0;
    int byteIndex = 0;
    driver.codeBlock(data, c.format, {}, [&](int) {
      const int k = byteIndex++;
      if (k < frameBytes || k % sampleBytes != 0) return;
      const int ch = (k % frameBytes) / sampleBytes;
      const bool big = c.format >= 6;
      const int high = data[k + (big ? 0 : 1)], low = data[k + (big ? 1 : 0)];
      const int actual = static_cast<int16_t>(high << 8 | low);
      const AudioModel::Channel& st = model.channel(ch);
      // Cadence: the counter has run sampleCount - 1 updates.
      EXPECT_EQ(st.solvesAttempted, st.sampleCount / (256 >> c.level));
      const int lastSample = model.sampleBack(1);
      const int ownOrder = channels == 2 ? 36 : 48;
      if (st.sampleCount <= ownOrder + 2) {
        EXPECT_EQ(st.prediction, lastSample) << "sample " << st.sampleCount;
      }
      if (k / frameBytes > frames / 2) {
        errorModel += std::abs(st.prediction - actual);
        errorRepeat += std::abs(lastSample - actual);
      }
    });
    for (int ch = 0; ch < channels; ++ch) {
      EXPECT_EQ(model.channel(ch).sampleCount, frames - 1);
      EXPECT_GT(model.channel(ch).solvesCompleted, 0);
    }
    EXPECT_LT(errorModel * 10, errorRepeat);
  }
}

// The bit counter continues across blocks. A block that ends inside a frame
// of 4 bytes, followed by one of 1-byte frames, must restart the counter
// rather than leave it beyond the 8 weight sets of the new frame.
TEST(AudioModel, FrameBitCounterStaysInsideTheFrameAfterAPartialFrame) {
  AudioDriver driver(1);
  AudioModel& model = driver.model();
  auto selectorInRange = [&](int sampleBits, int frameBytes) {
    return [&driver, &model, sampleBits, frameBytes] {
      const NeuralMixer& m = driver.mixer();
      ASSERT_EQ(m.selectedCount(), 5);
      EXPECT_EQ(m.selected(0), 3);
      const int base = 8 + 2 + sampleBits;
      EXPECT_EQ(m.selected(3) - base, model.frameBitCounter());
      EXPECT_LT(model.frameBitCounter(), 8 * frameBytes);
      EXPECT_GE(m.selected(4), base + 8 * frameBytes);
    };
  };
  driver.codeBlock(audioOf(3, 8, 1), 3, selectorInRange(16, 4));  // whole frames
  EXPECT_EQ(model.frameBitCounter(), 0);
  driver.codeBlock(Bytes(15, 0x40), 3, selectorInRange(16, 4));  // ends 3 bytes into a frame
  EXPECT_EQ(model.frameBitCounter(), 24);
  std::vector<int> seen;
  driver.codeBlock(Bytes(3, 0x80), 0, [&] {
    selectorInRange(8, 1)();
    seen.push_back(model.frameBitCounter());
  });
  const std::vector<int> expected{0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(seen, expected);
}

namespace {

void appendBigEndian(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void appendAudioBlock(Bytes& out, int info, const Bytes& body) {
  out.push_back(6);
  appendBigEndian(out, static_cast<uint32_t>(body.size()));
  appendBigEndian(out, static_cast<uint32_t>(info));
  out.insert(out.end(), body.begin(), body.end());
}

}  // namespace

class AudioRoundTrip : public ::testing::TestWithParam<int> {};

// Every format through the coder: each decodes to its input and the tones
// compress far below their raw size. Then a stream of blocks with frames
// that change size mid-frame and damaged info words.
TEST_P(AudioRoundTrip, EveryFormatDecodesToItsInput) {
  const int level = GetParam();
  for (int format = 0; format < 8; ++format) {
    SCOPED_TRACE(format);
    Bytes input;
    const Bytes body = audioOf(format, 1500, 3 + format);
    appendAudioBlock(input, format, body);
    const Bytes archive = compressFresh(input, level);
    EXPECT_EQ(decompressFresh(archive, input.size(), level), input);
    EXPECT_LT(archive.size() * 2, body.size());
  }
  Bytes mixed;
  appendAudioBlock(mixed, 7, audioOf(7, 301, 5));  // whole frames
  Bytes partial = audioOf(3, 200, 6);
  partial.resize(partial.size() - 1);  // ends inside a frame
  appendAudioBlock(mixed, 3, partial);
  appendAudioBlock(mixed, 0, audioOf(0, 300, 7));
  appendAudioBlock(mixed, -1, audioOf(3, 100, 8));
  appendAudioBlock(mixed, 0x7FFFFFFC, audioOf(0, 100, 9));
  appendAudioBlock(mixed, 13, audioOf(5, 100, 10));
  appendAudioBlock(mixed, 4, Bytes(1, 0x55));  // a single byte: the first frame only
  const Bytes archive = compressFresh(mixed, level);
  EXPECT_EQ(decompressFresh(archive, mixed.size(), level), mixed);
}

INSTANTIATE_TEST_SUITE_P(Levels, AudioRoundTrip, ::testing::Values(1, 5));
