// The Markov graph model: the first step's trees, when a node is cloned, the count cap, the
// rebuild of a full graph, and a long walk's links and counts.
#include <gtest/gtest.h>

#include <cstdint>

#include "coding_state_driver.h"
#include "engine/mixer.h"
#include "engine/numeric.h"
#include "models/byte_contexts.h"
#include "models/markov_graph_model.h"

namespace {

void setCounts(MarkovNode& node, int count0, int count1) {
  node.packed = (node.packed & 0xFF) | static_cast<uint32_t>(count0) << 8 | static_cast<uint32_t>(count1) << 20;
}

constexpr int leafToRoot0 = 127;  // leaf of tree 0 whose 0 successor is root 0

class MarkovGraphTest : public ::testing::Test {
 protected:
  // The first step builds the start nodes; root 0 learns that first bit.
  void start(int capacity, int firstBit = 1) {
    graph.create(testState().memory, capacity);
    graph.step(firstBit, 1);
  }
  // Steps from a chosen node, as if the walk had just arrived there.
  void stepFrom(int node, int y, int bitPosition = 3) {
    graph.current = node;
    graph.step(y, bitPosition);
  }
  MarkovNode& node(int i) { return graph.nodes[i]; }

  MarkovGraph graph;
};

TEST_F(MarkovGraphTest, FirstStepBuildsRotatedTreesAndLearnsInRootZero) {
  start(0x20000, 1);
  EXPECT_EQ(graph.nodesInUse, 65536);
  EXPECT_EQ(nodeCount0(node(0)), 128);
  EXPECT_EQ(nodeCount1(node(0)), 384);
  EXPECT_EQ(nodeState(node(0)), 2);
  EXPECT_EQ(graph.current, 2);
  struct Link {
    int node;
    uint32_t next0, next1;
  } links[] = {{0, 1, 2},
               {5, 11, 12},
               {3 * 256 + 126, 3 * 256 + 253, 3 * 256 + 254},
               {3 * 256 + 127, 0, 128 * 256},
               {7 * 256 + 200, 73 * 256, 201 * 256}};
  for (const Link& l : links) {
    SCOPED_TRACE(l.node);
    EXPECT_EQ(node(l.node).next0, l.next0);
    EXPECT_EQ(node(l.node).next1, l.next1);
  }
  EXPECT_EQ(nodeCount0(node(65535)), 128);
  EXPECT_EQ(node(65536).packed, 0u);
  EXPECT_EQ(node(65536).next0, 0u);
}

TEST_F(MarkovGraphTest, FirstCloneOnlyOnceTheCountReached640) {
  start(0x20000);
  setCounts(node(0), 2000, 1000);
  stepFrom(leafToRoot0, 0);  // n = 128
  stepFrom(leafToRoot0, 0);  // n = 384
  EXPECT_EQ(graph.nodesInUse, 65536);
  EXPECT_EQ(nodeCount0(node(leafToRoot0)), 640);
  stepFrom(leafToRoot0, 0);  // n = 640: r = 640 * 4096 / 3000 = 873
  ASSERT_EQ(graph.nodesInUse, 65537);
  const MarkovNode& clone = node(65536);
  EXPECT_EQ(nodeCount0(clone), 426);  // 2000 * 873 >> 12
  EXPECT_EQ(nodeCount1(clone), 213);  // 1000 * 873 >> 12
  EXPECT_EQ(nodeCount0(node(0)), 2000 - 426);
  EXPECT_EQ(nodeCount1(node(0)), 1000 - 213);
  EXPECT_EQ(clone.next0, 1u);
  EXPECT_EQ(clone.next1, 2u);
  EXPECT_EQ(nodeState(clone), nodeState(node(0)));
  EXPECT_EQ(node(leafToRoot0).next0, 65536u);
  EXPECT_EQ(nodeCount0(node(leafToRoot0)), 896);  // learnt after the clone
  EXPECT_EQ(graph.current, 65536);
}

TEST(MarkovGraphClone, NeedsTheSuccessorToHold768MoreThanTheEdge) {
  struct Case {
    int y, n, sCount0, sCount1;
    bool clones;
    int clone0, clone1;
  } cases[] = {
      {0, 512, 1000, 280, true, 399, 111},                                         // t = n + 768, r = 1638
      {0, 512, 1000, 279, false, 0, 0},                                            // t = n + 767
      {1, 512, 280, 1000, true, 111, 399},     {1, 511, 3000, 3000, false, 0, 0},  // n below 512
      {1, 4055, 4095, 4095, true, 2026, 2026},                                     // r = 2027
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sCount1);
    MarkovGraph graph;
    graph.create(testState().memory, 0x20000);
    graph.step(1, 1);
    const int from = 2;  // successors 5 and 6
    const int s = c.y ? 6 : 5;
    setCounts(graph.nodes[from], c.y ? 128 : c.n, c.y ? c.n : 128);
    setCounts(graph.nodes[s], c.sCount0, c.sCount1);
    graph.current = from;
    graph.step(c.y, 3);
    EXPECT_EQ(graph.nodesInUse, c.clones ? 65537 : 65536);
    if (!c.clones) continue;
    EXPECT_EQ(nodeCount0(graph.nodes[65536]), c.clone0);
    EXPECT_EQ(nodeCount1(graph.nodes[65536]), c.clone1);
    EXPECT_EQ(nodeCount0(graph.nodes[s]), c.sCount0 - c.clone0);
    EXPECT_EQ(nodeCount1(graph.nodes[s]), c.sCount1 - c.clone1);
    EXPECT_EQ(graph.current, 65536);
  }
}

TEST_F(MarkovGraphTest, CountsStopAboveThe3799Cap) {
  start(0x20000);
  struct Case {
    int before, after;
  } cases[] = {{3712, 3968}, {3799, 4055}, {3800, 3800}, {4055, 4055}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    setCounts(node(300), 77, c.before);
    stepFrom(300, 1);
    EXPECT_EQ(nodeCount1(node(300)), c.after);
    EXPECT_EQ(nodeCount0(node(300)), 77);
    setCounts(node(300), c.before, 77);
    stepFrom(300, 0);
    EXPECT_EQ(nodeCount0(node(300)), c.after);
    EXPECT_EQ(nodeCount1(node(300)), 77);
  }
}

TEST_F(MarkovGraphTest, FullGraphIsRebuiltAtBitPositionOneBeforeLearning) {
  start(65537, 1);  // room for one clone; root 0 now has state 2
  setCounts(node(leafToRoot0), 640, 128);
  setCounts(node(0), 2000, 1000);
  stepFrom(leafToRoot0, 0, 1);  // the clone takes the last node
  EXPECT_EQ(graph.nodesInUse, 65536);
  EXPECT_EQ(node(leafToRoot0).next0, 0u);
  EXPECT_EQ(nodeCount0(node(leafToRoot0)), 128);
  EXPECT_EQ(nodeCount0(node(0)), 384);  // rebuilt to 128, then learnt
  EXPECT_EQ(nodeCount1(node(0)), 128);
  EXPECT_EQ(nodeState(node(0)), 4);  // state 2 kept, then advanced by a 0
  EXPECT_EQ(graph.current, 1);
}

TEST_F(MarkovGraphTest, FullGraphKeepsPredictingUntilTheNextBitPositionOne) {
  start(65537, 1);
  setCounts(node(leafToRoot0), 640, 128);
  setCounts(node(0), 2000, 1000);
  stepFrom(leafToRoot0, 0, 3);
  ASSERT_EQ(graph.nodesInUse, 65537);
  setCounts(node(2), 640, 128);
  setCounts(node(5), 3000, 3000);
  stepFrom(2, 0, 4);  // would clone, but there is no room
  EXPECT_EQ(graph.nodesInUse, 65537);
  EXPECT_EQ(node(2).next0, 5u);
  EXPECT_EQ(graph.current, 5);
  graph.step(0, 5);
  EXPECT_EQ(graph.nodesInUse, 65537);
  graph.step(1, 1);
  EXPECT_EQ(graph.nodesInUse, 65536);
  EXPECT_EQ(graph.current, 2);
}

TEST_F(MarkovGraphTest, LongWalkKeepsLinksAndCountsInRange) {
  graph.create(testState().memory, 0x20000);
  uint32_t x = 12345;
  int rebuilds = 0;
  for (int i = 0; i < 500000; ++i) {
    // A small alphabet so that transitions repeat and clones happen.
    x = x * 1103515245 + 12345;
    const int byte = "etaoin shrdlu\n"[(x >> 16) % 14];
    for (int k = 0; k < 8; ++k) {
      const int before = graph.nodesInUse;
      graph.step((byte >> (7 - k)) & 1, (k + 1) & 7);
      if (graph.nodesInUse < before) ++rebuilds;
    }
  }
  EXPECT_GT(graph.nodesInUse + rebuilds, 70000);
  for (int i = 0; i < graph.nodesInUse; ++i) {
    if (i < 65536 && i % 256 == 255) continue;  // never reached
    const MarkovNode& n = node(i);
    ASSERT_LT(n.next0, static_cast<uint32_t>(graph.nodesInUse)) << i;
    ASSERT_LT(n.next1, static_cast<uint32_t>(graph.nodesInUse)) << i;
    ASSERT_LE(nodeCount0(n), 4055) << i;
    ASSERT_LE(nodeCount1(n), 4055) << i;
  }
}

TEST(MarkovGraphModel, FirstCallCreatesTheGraphAndFreshNodesGiveEvenInputs) {
  resetCodingState(0);
  NeuralMixer mixer(testState(), 8, 1, 1, 0);
  MarkovGraphModel markovGraphModel(testState());
  codeBit(0);  // first bit of the run: the graph is built at bit position 1
  mixer.update();
  const long long before = testState().memory.inUse;
  markovGraphModel.addPredictions(mixer);
  EXPECT_EQ(testState().memory.inUse - before, 0x20000 * 12 + 256 * 4);  // nodes, history map
  ASSERT_EQ(mixer.inputCount(), 2);
  EXPECT_EQ(mixer.input(0), logit(682));   // entry 0 has just learnt the 0 bit
  EXPECT_EQ(mixer.input(1), logit(2048));  // (133 * 4096) / 266
  EXPECT_EQ(logit(2048), 1);
}

}  // namespace
