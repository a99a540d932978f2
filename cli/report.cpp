// The text of each library event: an entry's opening and closing words ("Extracting NAME SIZE
// -> done"), the block lines, and the stream each kind of note goes to.
#include "cli/report.h"

#include <cstdio>

using korvex::EntryAction;
using korvex::EntryOutcome;
using korvex::Event;
using korvex::EventKind;
using korvex::NoteKind;
using korvex::printableName;

Stream streamOf(NoteKind kind) {
  switch (kind) {
    case NoteKind::Created: return Stream::Report;  // part of an extraction's transcript
    case NoteKind::Info: return Stream::Note;
    case NoteKind::Skipped:
    case NoteKind::Unverified:
    case NoteKind::NotAnArchive:
    case NoteKind::Damage:
    case NoteKind::NotRestored:
    case NoteKind::Changed: return Stream::Warning;
  }
  // Reached only by a value outside the cases above; as a warning it is still shown with -q.
  return Stream::Warning;
}

namespace {

std::string number(long long n) { return std::to_string(n); }

// The start of an entry's line; links and directories are written whole at
// their end.
std::string entryStart(EntryAction action, const Event& event, const std::string& name) {
  switch (action) {
    case EntryAction::Create:
      // Creating gets a complete line, as in "3/12  Filename: a.txt (120 bytes)", after an empty
      // one. The other file actions leave their line open after "-> " for fileEnd to finish.
      return "\n" + number(event.index) + "/" + number(event.count) + "  Filename: " + name + " (" +
             number(event.size) + " bytes)\n";
    case EntryAction::Extract: return "Extracting " + name + " " + number(event.size) + " -> ";
    case EntryAction::Compare: return "Comparing " + name + " " + number(event.size) + " -> ";
    case EntryAction::Skip: return "Skipping " + name + " " + number(event.size) + " -> ";
    case EntryAction::Test: return "Testing " + name + " " + number(event.size) + " -> ";
    case EntryAction::Link:
    case EntryAction::CompareLink:
    case EntryAction::SkipLink:
    case EntryAction::SkipDirectory: return "";
  }
  return "";
}

// Finishes the line entryStart began: "Extracting a.txt 120 -> " becomes "Extracting a.txt 120 ->
// done". For a created file that went well it adds nothing, because that line is already ended.
std::string fileEnd(EntryAction action, const Event& event) {
  switch (event.outcome) {
    case EntryOutcome::Done:
      return action == EntryAction::Test ? "ok\n" : action == EntryAction::Create ? "" : "done   \n";
    case EntryOutcome::Identical: return "identical\n";
    case EntryOutcome::Differs:
      // A negative position means there is no differing byte to name, only a longer file; a
      // position of 42 gives "differ at 42". Replaced, below, uses the same rule.
      return event.position < 0 ? "file is longer\n" : "differ at " + number(event.position) + "\n";
    case EntryOutcome::Replaced:
      return (event.position < 0 ? std::string("file is longer") : "differ at " + number(event.position)) +
             ", replaced\n";
    case EntryOutcome::LeftOut: return std::string("not extracted: ") + event.detail + "\n";
    case EntryOutcome::Damaged: return action == EntryAction::Test ? "damaged\n" : "\n";
    case EntryOutcome::Deferred: return "decoded\n";
    case EntryOutcome::NotCompared: return std::string("not compared: ") + event.detail + "\n";
  }
  return "\n";
}

}  // namespace

// Keeps state between calls: EntryBegin stores the action and the names, and EntryEnd builds its
// text from those and not from its own event. Events must therefore arrive in order, each end
// after its begin, with no other entry begun between.
Line ReportLines::render(const Event& event) {
  switch (event.kind) {
    case EventKind::Message: return {Stream::Report, event.text};
    case EventKind::Note: return {streamOf(event.note), event.text};
    case EventKind::Problem: return {Stream::Warning, event.text};
    case EventKind::SystemError: return {Stream::Warning, std::string(event.text) + "\n"};
    case EventKind::Block: {
      char line[400];
      // The first two columns are padded to 11 and 9 characters and the size is right-aligned in
      // 10, so that lines below each other match up. The extra text gets a separating space only
      // when there is some.
      snprintf(line, sizeof line, " %-11s | %-9s |%10lld bytes [%lld - %lld]%s%s\n", event.text, event.detail,
               event.size, event.position, event.total, *event.extra ? " " : "", event.extra);
      return {Stream::Report, line};
    }
    case EventKind::EntryBegin:
      // A parallel run's first one names no entry: it gives the bytes of
      // all the parts, for the progress line.
      if (!*event.text) return {};
      action_ = event.action;
      name_ = event.text;
      // With the prefix "/tmp/korvex-abc/input/" shown as "", the name
      // "/tmp/korvex-abc/input/stdin" becomes "stdin". The empty prefix is excluded since it would
      // match every name. This has to come before printableName, as the prefix is compared in its
      // raw form.
      if (!prefix_.empty() && name_.compare(0, prefix_.size(), prefix_) == 0)
        name_ = shown_ + name_.substr(prefix_.size());
      name_ = printableName(name_);
      target_ = printableName(event.extra);
      return {Stream::Report, entryStart(action_, event, name_)};
    case EventKind::EntryEnd: {
      // Links and skipped directories had an empty start, so their whole line is made here from
      // the stored names.
      const std::string link = name_ + " -> " + target_;
      switch (action_) {
        case EntryAction::Link: return {Stream::Report, "Linking " + link + ": done\n"};
        case EntryAction::CompareLink:
          // Any outcome but Identical is told as a difference, with event.detail as the target
          // found.
          return {Stream::Report, "Comparing link " + link +
                                      (event.outcome == EntryOutcome::Identical
                                           ? std::string(": identical\n")
                                           : ": differs, it points to " + printableName(event.detail) + "\n")};
        case EntryAction::SkipLink:
          return {Stream::Report, "Skipping link " + link + ": not extracted: " + event.detail + "\n"};
        case EntryAction::SkipDirectory:
          return {Stream::Report, "Skipping directory " + name_ + ": not extracted: " + event.detail + "\n"};
        // The file actions, Create, Extract, Compare, Skip and Test, whose line entryStart has
        // already begun.
        default: return {Stream::Report, fileEnd(action_, event)};
      }
    }
    // An empty Line has Stream::None, so nothing is printed, and the stored entry stays as it is
    // for its EntryEnd.
    case EventKind::ProgressBegin:
    case EventKind::Progress:
    case EventKind::ProgressEnd: return {};
  }
  return {};
}
