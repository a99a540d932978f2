// The dynamic Markov graph model of bit-level states.
#include "models/markov_graph_model.h"

#include "engine/numeric.h"

namespace korvex {

namespace {

constexpr uint32_t packCounts(int state, int count0, int count1) {
  return static_cast<uint32_t>(state) | static_cast<uint32_t>(count0) << 8 | static_cast<uint32_t>(count1) << 20;
}

}  // namespace

void MarkovGraph::build() {
  for (int j = 0; j < 256; ++j) {
    for (int i = 0; i < 256; ++i) {
      MarkovNode& node = nodes[j * 256 + i];
      if (i < 127) {
        node.next0 = j * 256 + 2 * i + 1;
        node.next1 = j * 256 + 2 * i + 2;
      } else {
        // Leaves lead to the tree of the completed byte rotated right by
        // one: its last bit on top of its first seven.
        node.next0 = (i - 127) * 256;
        node.next1 = (i + 1) * 256;
      }
      // The bit history survives a rebuild.
      node.packed = packCounts(nodeState(node), 128, 128);
    }
  }
  nodesInUse = startNodes;
  current = 0;
}

void MarkovGraph::step(int y, int bitPosition) {
  const int capacity = nodes.size();
  if (nodesInUse >= 1 && nodesInUse < capacity) {
    MarkovNode& from = nodes[current];
    const int n = y ? nodeCount1(from) : nodeCount0(from);
    uint32_t& link = y ? from.next1 : from.next0;
    MarkovNode& s = nodes[link];
    const int t = nodeCount0(s) + nodeCount1(s);
    if (n >= 2 * cloneThreshold && t - n >= 3 * cloneThreshold) {
      const int r = (n * 4096) / t;
      const int c0 = (nodeCount0(s) * r) >> 12;
      const int c1 = (nodeCount1(s) * r) >> 12;
      MarkovNode& clone = nodes[nodesInUse];
      clone.next0 = s.next0;
      clone.next1 = s.next1;
      clone.packed = packCounts(nodeState(s), c0, c1);
      s.packed = packCounts(nodeState(s), nodeCount0(s) - c0, nodeCount1(s) - c1);
      link = static_cast<uint32_t>(nodesInUse);
      nodesInUse += 1;
    }
  }
  // A full graph keeps predicting until the next byte's first bit, so that
  // the fresh roots start on a byte boundary.
  if (nodesInUse == capacity && bitPosition == 1) nodesInUse = 0;
  if (nodesInUse == 0) build();

  MarkovNode& node = nodes[current];
  int c0 = nodeCount0(node);
  int c1 = nodeCount1(node);
  if (y) {
    if (c1 <= 3799) c1 += 256;
  } else {
    if (c0 <= 3799) c0 += 256;
  }
  node.packed = packCounts(nextState(nodeState(node), y), c0, c1);
  current = static_cast<int>(y ? node.next1 : node.next0);
  // The next call reads one of the new node's successors; fetch both while
  // the other models run.
  const MarkovNode& next = nodes[current];
  __builtin_prefetch(&nodes[next.next0]);
  __builtin_prefetch(&nodes[next.next1]);
}

void MarkovGraphModel::addPredictions(NeuralMixer& mixer) {
  if (!map_) {
    graph_.create(state_.memory, 0x20000 << state_.level);
    map_ = std::make_unique<HistoryMap>(state_, 256);
  }
  graph_.step(state_.lastBit, state_.bitPosition);
  const MarkovNode& node = graph_.nodes[graph_.current];
  mixer.addInput(logit(map_->predict(nodeState(node))));
  const int c0 = nodeCount0(node);
  const int c1 = nodeCount1(node);
  mixer.addInput(logit(((c1 + 5) * 4096) / (c0 + c1 + 10)));
}

}  // namespace korvex
