#pragma once
// All outputs of one torva-modem command: each checked and given its
// temporary before any input is processed, and all of them renamed into
// place only when the command has succeeded, so a failed or interrupted
// command replaces none. An output that is one of the command's inputs, or
// the same file as another output, is refused; so is a file the command
// appends to (the heard log) that is one of the others.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/OutputFile.h"

namespace torva {

class OutputSet {
 public:
  // An input of the command (nothing happens when it does not exist: its
  // opening reports that).
  void addInput(const std::string& path);
  // Checks path and creates its temporary; nullptr with one line in error
  // when it cannot be written or is an input or another output.
  OutputFile* add(const std::string& path, std::string& error);
  // A file appended to where it is, never replaced: checked as an output
  // (and outputs added later against it) but given no temporary; false
  // with one line in error when refused.
  bool addAppended(const std::string& path, std::string& error);
  // Syncs every output, then renames each into place.
  bool commitAll(std::string& error);
  // Renames every output into place at once and goes on writing them.
  bool publishAll(std::string& error);

 private:
  struct Input {
    std::string path;
    dev_t device;
    ino_t inode;
  };
  // Whether probe is an input or one of the files already added; then the
  // line in error.
  bool conflicts(const OutputFile& probe, std::string& error) const;

  std::vector<Input> inputs_;
  std::vector<std::unique_ptr<OutputFile>> outputs_;
  std::vector<std::unique_ptr<OutputFile>> appended_;  // checked only: no temporary, never committed
};

}  // namespace torva
