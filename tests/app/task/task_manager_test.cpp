#include "app/task/task_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "fake_tools.hpp"

namespace {

using task::ImagePtr;
using task::TaskManager;
using task_testing::FakeTools;
using task_testing::MakeGIF;
using task_testing::MakeJPEG;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

std::vector<std::string> pathsOf(const std::vector<ImagePtr>& images) {
  std::vector<std::string> out;
  for (const auto& i : images) out.push_back(i->Path);
  return out;
}

// Events records what the three callbacks report, as "START 3",
// "SUCCESS 3", "FAILED 3 COMPRESS_LARGER".
class Events {
 public:
  explicit Events(TaskManager& m) {
    m.OnCompressStart = [this](const ImagePtr& i) { add("START " + i->ID); };
    m.OnCompressSuccess = [this](const ImagePtr& i) { add("SUCCESS " + i->ID); };
    m.OnCompressFailed = [this](const ImagePtr& i, const util::Error& e) { add("FAILED " + i->ID + " " + e.Message()); };
  }
  // WaitFor waits until `n` events arrived and returns them all.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return seen_.size() >= n; });
    return seen_;
  }
  bool Has(const std::string& e) {
    std::lock_guard lock(mu_);
    return std::find(seen_.begin(), seen_.end(), e) != seen_.end();
  }

 private:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// runningManager runs the manager's dispatcher for the rest of the test
// program; the manager is never destroyed, as in the server.
TaskManager& runningManager(size_t parallel) {
  auto* m = new TaskManager(parallel);
  std::thread([m] { m->ForeverDoCompress(); }).detach();
  return *m;
}

TEST(Manager, IncludeRegistersInPathOrderOnce) {
  FakeTools tools;
  TempDir dir;
  WriteFile(dir / "b.png", "x");
  WriteFile(dir / "a.jpg", "xy");
  WriteFile(dir / "notes.txt", "z");
  TaskManager m(2);

  const auto added = m.Include({dir.path()});
  ASSERT_EQ(pathsOf(added), (std::vector<std::string>{dir / "a.jpg", dir / "b.png"}));
  EXPECT_EQ(std::stoll(added[1]->ID), std::stoll(added[0]->ID) + 1);
  EXPECT_EQ(added[0]->OriginalSize, 2);
  EXPECT_EQ(m.WaitingQueue().IndexOf(added[0]), 0);
  EXPECT_EQ(m.WaitingQueue().IndexOf(added[1]), 1);

  EXPECT_TRUE(m.Include({dir.path()}).empty());
  EXPECT_EQ(m.WaitingQueue().Length(), 2);
  // The same file under another path text is another image.
  EXPECT_EQ(pathsOf(m.Include({dir.path() + "//b.png"})), std::vector<std::string>{dir.path() + "//b.png"});
  EXPECT_EQ(m.Images().size(), 3u);
  EXPECT_TRUE(TaskManager(1).Images().empty());
}

TEST(Manager, IdentifierListsResolveIdThenPathAndSkipTheRest) {
  FakeTools tools;
  TempDir dir;
  WriteFile(dir / "a.jpg", "x");
  WriteFile(dir / "b.gif", "x");
  TaskManager m(2);
  const auto added = m.Include({dir.path()});
  const ImagePtr a = added[0], b = added[1];

  EXPECT_EQ(m.GetImage(a->ID), a);
  EXPECT_EQ(m.GetImage(b->Path), b);
  EXPECT_EQ(m.GetImage("nope"), nullptr);

  // Restore of a queued, uncompressed image takes it off the queue only.
  m.Restore({"nope", a->ID});
  EXPECT_EQ(m.WaitingQueue().IndexOf(a), -1);
  EXPECT_EQ(m.WaitingQueue().IndexOf(b), 0);
  // Compress queues again; an image already queued keeps its place.
  m.Compress({b->ID, a->Path, "nope"});
  EXPECT_EQ(m.WaitingQueue().IndexOf(b), 0);
  EXPECT_EQ(m.WaitingQueue().IndexOf(a), 1);
  // Remove forgets the image and takes it off the queue; the file stays.
  m.Remove({b->Path, "nope"});
  EXPECT_EQ(m.GetImage(b->ID), nullptr);
  EXPECT_EQ(m.WaitingQueue().IndexOf(b), -1);
  EXPECT_EQ(pathsOf(m.Images()), std::vector<std::string>{a->Path});
  EXPECT_EQ(ReadFile(b->Path), "x");
  // Taken in again, it is a new image.
  const auto again = m.Include({b->Path});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0]->ID, b->ID);
}

TEST(Dispatcher, ReportsEachOutcomeWithItsCode) {
  FakeTools tools;
  TempDir dir;
  tools.Mode("gifsicle", "grow");
  WriteFile(dir / "a.jpg", MakeJPEG());
  WriteFile(dir / "b.gif", MakeGIF());
  WriteFile(dir / "c.jpg", task_testing::MakeBMP());
  TaskManager& m = runningManager(2);
  Events events(m);
  const auto added = m.Include({dir.path()});
  events.WaitFor(6);
  EXPECT_TRUE(events.Has("START " + added[0]->ID));
  EXPECT_TRUE(events.Has("SUCCESS " + added[0]->ID));
  EXPECT_TRUE(events.Has("FAILED " + added[1]->ID + " COMPRESS_LARGER"));
  EXPECT_TRUE(events.Has("FAILED " + added[2]->ID + " COMPRESS_FAILED"));

  // Queued again while compressed: its worker reports a failure.
  m.Compress({added[0]->ID});
  events.WaitFor(8);
  EXPECT_EQ(events.WaitFor(8).back(), "FAILED " + added[0]->ID + " COMPRESS_FAILED");
}

// Links and special files beside a real image: none is taken in, so none
// is served or compressed, nothing blocks on the FIFO, the links stay links,
// and the image beside them compresses.
TEST(Dispatcher, OnlyRegularFilesAreTakenIn) {
  FakeTools tools;
  TempDir dir, outside;
  WriteFile(outside / "notes.txt", "private text");
  WriteFile(outside / "photo.jpg", MakeJPEG());
  WriteFile(dir / "real.jpg", MakeJPEG());
  ASSERT_EQ(::symlink((outside / "notes.txt").c_str(), (dir / "s.png").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "photo.jpg").c_str(), (dir / "l.jpg").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "p.png").c_str(), 0644), 0);
  TaskManager& m = runningManager(2);
  Events events(m);
  ::alarm(30);  // anything blocking on the FIFO fails instead of hanging
  const auto added = m.Include({dir.path()});
  ASSERT_EQ(pathsOf(added), std::vector<std::string>{dir / "real.jpg"});
  EXPECT_EQ(events.WaitFor(2).back(), "SUCCESS " + added[0]->ID);
  ::alarm(0);
  EXPECT_EQ(tools.Calls(), std::vector<std::string>{"cjpeg-mod"});
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "l.jpg").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(outside / "photo.jpg"), MakeJPEG());
}

// RunningCompression: one JPEG taken in by a fresh manager, whose
// compression has started and is held up by a slow tool (0.3 s).
class RunningCompression : public testing::Test {
 protected:
  RunningCompression() {
    WriteFile(dir / "a.jpg", MakeJPEG());
    tools.Sleep("cjpeg-mod", "0.3");
    image = m.Include({dir.path()})[0];
    events.WaitFor(1);  // started
    EXPECT_TRUE(tools.WaitRunning());  // and holds the image
  }

  FakeTools tools;
  TempDir dir;
  TaskManager& m = runningManager(2);
  Events events{m};
  ImagePtr image;
};

TEST_F(RunningCompression, RemovedImageStillReports) {
  m.Remove({image->ID});
  EXPECT_EQ(events.WaitFor(2).back(), "SUCCESS " + image->ID);
  EXPECT_TRUE(m.Images().empty());
}

TEST_F(RunningCompression, RestoreWaitsForIt) {
  m.Restore({image->ID});
  EXPECT_FALSE(image->IsCompressed());
  EXPECT_EQ(ReadFile(image->Path), MakeJPEG());
  EXPECT_EQ(events.WaitFor(2).back(), "SUCCESS " + image->ID);
}

TEST(Dispatcher, AtMostCPlusOneWorkers) {
  FakeTools tools;
  TempDir dir;
  tools.Sleep("cjpeg-mod", "0.5");
  for (int i = 0; i < 7; ++i) WriteFile(dir / ("p" + std::to_string(i) + ".jpg"), MakeJPEG());
  TaskManager& m = runningManager(2);
  Events events(m);
  task_testing::RunningWatch watch(tools.BinDir());
  m.Include({dir.path()});
  // Once the first workers run, the dispatcher holds back the rest.
  events.WaitFor(3);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(m.WaitingQueue().Length(), 4);
  events.WaitFor(14);
  EXPECT_EQ(watch.Stop(), 3);
}

}  // namespace
