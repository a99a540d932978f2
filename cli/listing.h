// The text of -l: its heading and the listing, short or verbose (listing.cpp).
#pragma once
#include <string>
#include <vector>

#include "korvex/korvex.h"

// The line before the listing, "File list of NAME archive:", a report line
// that -q leaves out.
std::string listingHeading(const std::string& archive);
// The listing itself, what -l was asked for and printed with -q too: a line
// "size TAB name" for each file (the form scripts read); verbose, a table
// like tar -tv's of every entry (kind and mode, size, modification time in
// local time, name, "-> target" for a link) and a line of totals.
std::string listingText(const std::vector<korvex::Entry>& entries, bool verbose);
