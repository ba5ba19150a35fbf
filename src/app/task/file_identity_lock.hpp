#pragma once
// FileIdentityLock: serialises work on one file however many path texts name
// it. Two images whose paths reach the same file (same device and inode) have
// separate image locks; holding this lock while their tools run keeps them
// from rewriting the file at the same time.
//
// Lock order: taken after an image's lock, never the other way round, and no
// other lock is taken while it is held.

#include <sys/types.h>

#include <string>

namespace task {

class FileIdentityLock {
 public:
  // Locks the identity of the file at `path`; a file that cannot be examined
  // locks nothing (there is nothing to protect).
  explicit FileIdentityLock(const std::string& path);
  ~FileIdentityLock();
  FileIdentityLock(const FileIdentityLock&) = delete;
  FileIdentityLock& operator=(const FileIdentityLock&) = delete;

 private:
  bool held_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace task
