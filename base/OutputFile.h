#pragma once
// One output file (a torva-modem output, a settings file), written as it is produced into a
// temporary file beside the file it replaces and renamed over it only when
// the command has succeeded: a reader (or a crash) sees either the old file
// or the complete new one. Without commit or publish the temporary is
// removed again.

#include <sys/types.h>

#include <string>

namespace torva {

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Checks path (an existing file must be a regular, writable file; a
  // symbolic link is followed, so the link stays and the file it points to
  // is replaced) and creates the temporary in the directory of the file to
  // replace. The result keeps the permission bits of the file it replaces;
  // a new one gets newFileMode less the umask. On failure returns false
  // with one line in error ("cannot write PATH: reason").
  bool create(const std::string& path, std::string& error, mode_t newFileMode = 0666);
  // The checks of create without the temporary: for a file that is appended
  // to where it is (the heard log), to tell it apart from the others.
  bool check(const std::string& path, std::string& error);

  const std::string& path() const { return path_; }  // as given
  int fd() const { return fd_; }
  // Whether this replaces the file dev/ino (the file it points to, for a link).
  bool replaces(dev_t device, ino_t inode) const { return existed_ && device_ == device && inode_ == inode; }
  // The file written, as an absolute path without links (for telling two
  // outputs apart by name when neither exists yet).
  const std::string& target() const { return target_; }
  bool existed() const { return existed_; }
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }

  // Buffered text or bytes; written out when the buffer fills and by flush.
  bool append(const char* data, std::size_t size, std::string& error);
  bool append(const std::string& text, std::string& error) { return append(text.data(), text.size(), error); }
  bool flush(std::string& error);

  // Flushes and forces the content to disk; commit does it too, this lets a
  // command sync all its outputs before renaming the first.
  bool sync(std::string& error);
  // Syncs and renames the temporary over the target.
  bool commit(std::string& error);
  // Renames the temporary over the target now and goes on writing to it
  // (a live recording, which should survive a killed run).
  bool publish(std::string& error);

  // error = "cannot write PATH: reason"; returns false.
  bool fail(const std::string& reason, std::string& error) const;

 private:
  bool resolve(std::string& error);
  bool writeAll(const char* data, std::size_t size, std::string& error);
  bool rename(std::string& error);
  void syncDirectory() const;

  std::string path_;    // as given
  std::string target_;  // the file actually replaced
  std::string temp_;    // the temporary's name, until renamed
  int fd_ = -1;
  bool existed_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  mode_t mode_ = 0;  // of the file replaced
  bool synced_ = false;
  std::string buffer_;
};

}  // namespace torva
