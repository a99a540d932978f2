#pragma once
#include <string>
#include <vector>

#include "korvex/korvex.h"

// The listing of an archive: "File list of NAME archive:" and a line
// "size TAB name" for each file (the form scripts read); verbose, a table
// like tar -tv's of every entry (kind and mode, size, modification time in
// local time, name, "-> target" for a link) and a line of totals.
std::string listingText(const std::string& archive, const std::vector<korvex::Entry>& entries, bool verbose);
