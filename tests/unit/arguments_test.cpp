// The command line's sizes and values, where the e2e tables do not reach.
#include <gtest/gtest.h>

#include "cli/arguments.h"

namespace {

// Runs parseSize over a table of texts, with percentages taken of a pretend 8 GiB machine, so 25%
// must give 2 GiB whatever the host has. Plain 0 is a valid size while 0% is refused.
TEST(Arguments, MemorySizesInBytesSuffixesAndPercentages) {
  const long long physical = 8LL << 30;
  struct Case {
    const char* text;
    bool ok;
    // 1.5G is 1.5 * 2^30, written as 3 * 2^29 to stay in integers.
    long long bytes;
  } cases[] = {
      {"0", true, 0},          {"4096", true, 4096},      {"64K", true, 64LL << 10}, {"3M", true, 3LL << 20},
      {"2G", true, 2LL << 30}, {"1.5G", true, 3LL << 29}, {"25%", true, 2LL << 30},  {"100%", true, physical},
      {"0%", false, 0},        {"101%", false, 0},        {"12Q", false, 0},         {"", false, 0},
      {"-1", false, 0},        {"M", false, 0},           {"1e30", false, 0},
  };
  for (const Case& c : cases) {
    long long bytes = -1;
    EXPECT_EQ(parseSize(c.text, physical, bytes), c.ok) << c.text;
    // On refused text the content of bytes is left unpinned.
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
}

// Values reach their fields whichever way they are written.
TEST(Arguments, ValuesAttachedSeparateAndRepeated) {
  const char* argv[] = {"korvex",    "-T4", "--threads",  "0",           "-i",  "a",  "--include=b", "-xc",
                        "--exclude", "d",   "--name=n/x", "--memory=1K", "-lv", "--", "-q"};
  Arguments a;
  std::string error;
  // The array has no closing null pointer, so parsing has to stop at the count. The literals
  // behind the const_cast must not be written to.
  ASSERT_TRUE(parseArguments(static_cast<int>(sizeof argv / sizeof *argv), const_cast<char**>(argv), a, error))
      << error;
  // The later --threads 0 overrides -T4, whereas repeated includes and excludes accumulate in
  // order.
  EXPECT_EQ(a.threads, 0);
  EXPECT_EQ(a.include, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.exclude, (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(a.name, "n/x");
  EXPECT_EQ(a.memoryLimit, 1024);
  EXPECT_EQ(a.action, Action::List);
  EXPECT_TRUE(a.verbose);
  EXPECT_FALSE(a.quiet);
  // After the bare -- even -q is an operand, which is why quiet stays false above.
  EXPECT_EQ(a.operands, std::vector<std::string>{"-q"});
  for (const char* bad : {"--name=../x", "--name=/x", "--name=a//b", "--name=a/"}) {
    const char* one[] = {"korvex", bad};
    Arguments b;
    EXPECT_FALSE(parseArguments(2, const_cast<char**>(one), b, error)) << bad;
    // rfind from position 0 matches only at the start, so the message must open with the refused
    // argument.
    EXPECT_EQ(error.rfind(bad, 0), 0u) << error;
  }
}

}  // namespace
