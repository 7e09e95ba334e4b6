/*
 * Identifies existing files by device and inode, so that two names of one file are recognised, and
 * holds each accepted output for the final renames. A new output is compared with the inputs and
 * outputs known at that moment, so inputs must be added before outputs.
 */
#include "tools/OutputSet.h"

#include <sys/stat.h>

namespace torva {

void OutputSet::addInput(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) inputs_.push_back({path, st.st_dev, st.st_ino});
}

bool OutputSet::conflicts(const OutputFile& probe, std::string& error) const {
  for (const Input& in : inputs_) {
    if (probe.replaces(in.device, in.inode)) {
      probe.fail("it is the input " + in.path, error);
      return true;
    }
  }
  for (const auto* files : {&outputs_, &appended_}) {
    for (const auto& other : *files) {
      // An existing file is matched by device and inode; a new one has none to compare yet and is
      // matched by target name. One that existed and one that did not never match.
      const bool same = probe.existed() ? other->existed() && probe.replaces(other->device(), other->inode())
                                        : !other->existed() && other->target() == probe.target();
      if (same) {
        probe.fail("it is also the output " + other->path(), error);
        return true;
      }
    }
  }
  return false;
}

OutputFile* OutputSet::add(const std::string& path, std::string& error) {
  // A refused output's temporary goes again with it.
  auto file = std::make_unique<OutputFile>();
  if (!file->create(path, error) || conflicts(*file, error)) return nullptr;
  outputs_.push_back(std::move(file));
  // The pointer survives later additions: a growing vector moves the unique_ptr, not the file.
  return outputs_.back().get();
}

bool OutputSet::addAppended(const std::string& path, std::string& error) {
  auto file = std::make_unique<OutputFile>();
  if (!file->check(path, error) || conflicts(*file, error)) return false;
  appended_.push_back(std::move(file));
  return true;
}

bool OutputSet::commitAll(std::string& error) {
  // All are synced before the first rename, so a failed sync renames nothing.
  for (const auto& out : outputs_) {
    if (!out->sync(error)) return false;
  }
  for (const auto& out : outputs_) {
    if (!out->commit(error)) return false;
  }
  return true;
}

bool OutputSet::publishAll(std::string& error) {
  for (const auto& out : outputs_) {
    if (!out->publish(error)) return false;
  }
  return true;
}

}  // namespace torva
