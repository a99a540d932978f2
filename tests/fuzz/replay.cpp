// Stands in for libFuzzer's main where there is no clang: runs the target
// once on each file named, and on every file under each directory named (in
// name order), so that any compiler builds the targets and replays the
// committed seeds. A failing input aborts inside the target, as it would
// under libFuzzer; the last "Running" line names it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path named = argv[i];
    if (fs::is_directory(named)) {
      std::vector<fs::path> found;
      for (const auto& entry : fs::recursive_directory_iterator(named))
        if (entry.is_regular_file() && entry.path().filename() != "README") found.push_back(entry.path());
      std::sort(found.begin(), found.end());
      inputs.insert(inputs.end(), found.begin(), found.end());
    } else if (fs::is_regular_file(named)) {
      inputs.push_back(named);
    } else {
      fprintf(stderr, "%s: no such file or directory\n", argv[i]);
      return 1;
    }
  }
  if (inputs.empty()) {
    fprintf(stderr, "usage: %s file-or-directory...  (no inputs found)\n", argv[0]);
    return 1;
  }
  for (const fs::path& input : inputs) {
    fprintf(stderr, "Running %s\n", input.c_str());
    std::ifstream in(input, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) {
      fprintf(stderr, "%s: cannot be read\n", input.c_str());
      return 1;
    }
    // Never a null pointer, not even for an empty input, as under libFuzzer.
    static const uint8_t none = 0;
    LLVMFuzzerTestOneInput(bytes.empty() ? &none : reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  printf("%zu inputs replayed\n", inputs.size());
  return 0;
}
