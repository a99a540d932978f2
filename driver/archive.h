#pragma once
#include <string>
#include <vector>

#include "korvex/korvex.h"

namespace korvex {

// listArchive that also hands back the file list exactly as stored.
Result listArchive(const std::string& archive, std::vector<Entry>& entries, std::string* fileListText,
                   const Options& options);

}  // namespace korvex
