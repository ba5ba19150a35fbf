#include "app/task/file_identity_lock.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace task {
namespace {

// The identities in use, with a condition variable to wait for one to free up.
struct Table {
  std::mutex mu;
  std::condition_variable freed;
  std::map<std::pair<dev_t, ino_t>, int> held;  // value unused: presence means held
};

Table& table() {
  static Table* t = new Table;  // never destroyed: workers may outlive static teardown
  return *t;
}

}  // namespace

FileIdentityLock::FileIdentityLock(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  Table& t = table();
  std::unique_lock lock(t.mu);
  t.freed.wait(lock, [&] { return t.held.count({dev_, ino_}) == 0; });
  t.held.emplace(std::make_pair(dev_, ino_), 1);
  held_ = true;
}

FileIdentityLock::~FileIdentityLock() {
  if (!held_) return;
  Table& t = table();
  {
    std::lock_guard lock(t.mu);
    t.held.erase({dev_, ino_});
  }
  t.freed.notify_all();
}

}  // namespace task
