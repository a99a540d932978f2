// The file-system services the library needs: sorted directory listings, the directory that
// holds a path, closing a written file, and TemporaryName, what a run writes until it is in place.
#pragma once
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/temporary_names.h"
#include "common/unique_file.h"

namespace korvex {

// The few directory services the archiver needs.

bool isDirectory(const char* path);
// Every entry of the directory ("." and ".." included), sorted by byte
// order so that archives do not depend on the file system's own order.
// False when the directory cannot be read.
bool listDirectory(const char* path, std::vector<std::string>& names);
// True only when the directory was newly created.
bool makeDirectory(const char* path);

// Opens the directory that holds path, for *at() calls only, and sets leaf
// to path's last component; none with errno set.
UniqueFd openContainingDirectory(const char* path, std::string& leaf);

// Flushes and closes a file that was written; returns 0, or the errno value
// of the first write that failed (at close included).
int closeWrittenFile(FILE* file);

}  // namespace korvex

namespace korvex {

// A file or symbolic link this run made under a temporary name in a
// directory: ".korvex-" and six letters or digits, short whatever the name
// it is put in place under. The name is held in the process's table of
// temporaries until it is put in place, so that a signal handler can
// remove it (removeTemporaryFiles); it is removed when this goes, unless
// it was put in place. Move-only. It keeps its directory open (the
// handler removes it through the descriptor); temporaries of one directory
// can share the descriptor.
using SharedDirectory = std::shared_ptr<const UniqueFd>;

class TemporaryName {
 public:
  TemporaryName() = default;
  explicit TemporaryName(SharedDirectory directory) : directory_(std::move(directory)) {}
  explicit TemporaryName(UniqueFd directory) : directory_(std::make_shared<const UniqueFd>(std::move(directory))) {}
  TemporaryName(TemporaryName&& other) noexcept;
  TemporaryName& operator=(TemporaryName&& other) noexcept;
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  ~TemporaryName() { remove(); }

  // Makes a new empty file, never through a symbolic link: its descriptor,
  // or none with errno set.
  UniqueFd createFile();
  // Makes a symbolic link holding target; false with errno set.
  bool createLink(const char* target);

  int directory() const { return directory_ ? directory_->get() : -1; }
  const char* name() const { return name_; }

  // Holds it as the path directoryPath/NAME from base instead of through
  // its own directory, which it lets go: a run that holds many temporaries
  // in many directories keeps one descriptor open. It is then put in place
  // with placeIfAbsentIn, or removed through the path.
  void holdThrough(const SharedDirectory& base, const std::string& directoryPath);
  // Moves it onto to in directory, the one it is in, only when nothing is
  // there; false with errno set (EEXIST when something is).
  bool placeIfAbsentIn(int directory, const char* to);

  // Moves it onto to, in the same directory, only when nothing is there;
  // false with errno set (EEXIST when something is).
  bool placeIfAbsent(const char* to);
  // Moves it onto to, in the same directory, replacing what is there.
  bool place(const char* to);
  // Removes it now.
  void remove();

 private:
  // Makes the name with make(directory, name), a descriptor or 0 when
  // made, -1 with errno set when not.
  template <typename Make>
  int makeNamed(Make make);
  void released();

  SharedDirectory directory_;
  char name_[temporaryNameSize] = {};
  std::string path_;  // from directory_ when held through a path; else empty
  int slot_ = -1;
};

}  // namespace korvex
