/*
 * Runs the store-file functions against real files in a temporary folder and checks what is left
 * on the disk: bytes, modes, error texts and the full set of names, so that a stray temporary
 * shows up as an extra entry. Tests that need a known temporary or backup name fix the clock
 * first, since those names are built from its time. Tests about the order of syncs install a
 * watcher through the sync environment, which lets them record a sync or hold a write in the
 * middle of one. The clock, the TZ variable and the sync environment belong to the whole process,
 * so the fixture or a scope puts each of them back.
 */
#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "core/clock.hpp"
#include "testing/files.hpp"
#include "testing/scoped_install.hpp"
#include "testing/temp_home.hpp"
#include "testing/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using zv_testing::read_file;

// Truncates an existing file. The stream is flushed and closed as the function returns, so the
// next line of a test can read the bytes; binary mode and the view's length keep NUL bytes as they
// are.
void put(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// The mask drops the file-type bits and keeps the permission, setuid, setgid and sticky bits, so a
// result compares directly with 0600 or 0700. A failed stat is reported against the path and gives
// 0, as st starts zeroed.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A set, because the system lists a folder in no fixed order. Dot files are included, which is how
// a test sees a temporary left behind.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class FsTest : public testing::Test {
 protected:
  // Backup names carry local time; with TZ at UTC0 the expected text is the same on every machine.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    setenv("TZ", "UTC0", 1);
  }
  void TearDown() override {
    core::set_clock(nullptr);
    // An unset TZ is not the same as an empty one, so the variable is removed when there was none
    // at the start.
    if (old_tz_) setenv("TZ", old_tz_->c_str(), 1);
    else unsetenv("TZ");
  }
  // Fixes the clock, so the temporary name of the next write is known in advance.
  std::string fix_clock(std::chrono::system_clock::time_point t) {
    core::set_clock(std::make_shared<core::FixedClock>(t));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // Gives the "{pid}.{nanos}" part of a temporary's name. A time before 1970 counts as 0, so -5s
    // gives "{pid}.0".
    return fmt::format("{}.{}", ::getpid(), ns < 0 ? 0 : ns);
  }

  zv_testing::TempDir tmp_{"fs"};
  // Initialised from tmp_, so it must stay declared after it.
  const fs::path dir_ = tmp_.path();
  // Empty when TZ was not set, which TearDown tells apart from a set value.
  std::optional<std::string> old_tz_;
};

TEST_F(FsTest, WritesIntoMissingFoldersWithPrivateModes) {
  // Neither a nor b exists yet: both must come out 0700, not just the last one.
  const fs::path target = dir_ / "a" / "b" / "store.json";
  ASSERT_TRUE(core::write_file_atomically(target, "{\"v\":1}"));
  EXPECT_EQ(read_file(target), "{\"v\":1}");
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(dir_ / "a" / "b"), std::set<std::string>{"store.json"});  // no temporary left
}

TEST_F(FsTest, ReplacesWholeContentIncludingWithEmptyBytes) {
  const fs::path target = dir_ / "config.toml";
  // Longer than what replaces it, so a write in place that did not truncate would leave a tail of
  // x.
  put(target, std::string(10000, 'x'));
  // The length is given because a string built from the bare literal would end at the NUL: 3 + 1 +
  // 5 = 9 bytes.
  ASSERT_TRUE(core::write_file_atomically(target, std::string("new\0bytes", 9)));
  EXPECT_EQ(read_file(target), std::string("new\0bytes", 9));
  ASSERT_TRUE(core::write_file_atomically(target, ""));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"config.toml"});
}

TEST_F(FsTest, TemporaryNameCollisionLeavesTargetUntouched) {
  const fs::path target = dir_ / "remote_chat.toml";
  put(target, "old");
  const std::string stamp = fix_clock(std::chrono::system_clock::time_point(1748766600123456789ns));
  const fs::path tmp = dir_ / fmt::format(".remote_chat.toml.{}.tmp", stamp);
  // The name carries this process's pid, so the sweep that goes with the write leaves the file
  // alone and the O_EXCL create runs into it.
  put(tmp, "someone else's");

  auto st = core::write_file_atomically(target, "new");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "创建临时文件失败: " + tmp.string());
  EXPECT_FALSE(st.error().cause.empty());
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(read_file(tmp), "someone else's");  // not ours: not removed
}

// Two writes of one file may overlap (a turn's end syncs beside its start): under a clock that
// stands still they take different temporaries, and the one renamed last is the file.
TEST_F(FsTest, OverlappingWritesOfOneFileUnderAStillClockBothLand) {
  const fs::path target = dir_ / "state.json";
  fix_clock(std::chrono::system_clock::time_point(1748766600123456789ns));
  std::mutex mu;
  std::condition_variable cv;
  int syncs = 0;
  bool go = false;
  // Declared after the mutex, the condition and the counters it captures by reference, so it is
  // uninstalled before they go away. Waiting releases mu, which lets the second write's own sync
  // enter the watcher, count as 2 and pass straight through.
  const zv_testing::ScopedInstall watch(core::sync_env, core::install_sync_env, {.on_sync = [&](const fs::path&) {
    std::unique_lock lock(mu);
    const bool first_sync = ++syncs == 1;
    cv.notify_all();
    // The first write waits here with its temporary made (a bound for a broken test).
    if (first_sync) cv.wait_for(lock, zv_testing::kWaitLimit, [&] { return go; });
  }});
  std::thread first([&] { EXPECT_TRUE(core::write_file_atomically(target, "first")); });
  {
    std::unique_lock lock(mu);
    // Once syncs is 1 the first write has its temporary on the disk and is held before its rename,
    // so the second write surely overlaps it.
    ASSERT_TRUE(cv.wait_for(lock, zv_testing::kWaitLimit, [&] { return syncs == 1; })) << "the first write never synced";
  }
  const core::FileReplacement second{target, "second"};
  // Without a folder sync, the call returns once its rename is made. The clock has not moved, so a
  // name made of pid and time alone would collide with the first write's temporary and fail here.
  const auto written = core::replace_files_atomically(std::span(&second, 1), true, {}, false);
  EXPECT_TRUE(written[0]) << written[0].error().message;
  {
    std::lock_guard lock(mu);
    // Set under the mutex, so the first write cannot check go, find it false and then miss the
    // notification.
    go = true;
  }
  cv.notify_all();
  first.join();
  // The first write was held until the second had finished, so its rename came last and its bytes
  // win.
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"state.json"});
}

TEST_F(FsTest, StaleTemporaryFilesOfEndedWritersAreRemoved) {
  const std::string dead = std::to_string(zv_testing::ended_pid());
  const std::string mine = std::to_string(::getpid());
  // The first two names fit the pattern with the pid of an ended process and are the 2 removed.
  // The others each miss one condition: a pid that runs (ours, or 1), a time part that is not
  // digits, no name between the dots, no temporary suffix, or no leading dot.
  for (const std::string& name : std::vector<std::string>{".config.toml." + dead + ".17.tmp", ".state.json." + dead + ".1748766600123456789.tmp",
           ".config.toml." + mine + ".18.tmp",  // our own write, maybe under way
           ".config.toml.1.19.tmp",             // a process that runs
           ".config.toml." + dead + ".x.tmp", "." + dead + ".20.tmp", "config.toml", "notes." + dead + ".21.tmp"})
    put(dir_ / name, "x");
  // Its name fits and its pid has ended, but it is a folder and not a regular file, so it stays.
  fs::create_directory(dir_ / (".folder." + dead + ".22.tmp"));
  EXPECT_EQ(core::remove_stale_temp_files(dir_), 2u);
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{".config.toml." + mine + ".18.tmp", ".config.toml.1.19.tmp",
                                                   ".config.toml." + dead + ".x.tmp", "." + dead + ".20.tmp", "config.toml",
                                                   "notes." + dead + ".21.tmp", ".folder." + dead + ".22.tmp"}));
  EXPECT_EQ(core::remove_stale_temp_files(dir_ / "missing"), 0u);

  // A store's first write into a folder sweeps it; later writes do not look again.
  put(dir_ / (".a.toml." + dead + ".1.tmp"), "x");
  // The direct calls above did not mark the folder as swept: this write still sweeps it, once for
  // the process.
  ASSERT_TRUE(core::write_file_atomically(dir_ / "a.toml", "new"));
  EXPECT_FALSE(fs::exists(dir_ / (".a.toml." + dead + ".1.tmp")));
  put(dir_ / (".a.toml." + dead + ".2.tmp"), "x");
  ASSERT_TRUE(core::write_file_atomically(dir_ / "a.toml", "newer"));
  EXPECT_TRUE(fs::exists(dir_ / (".a.toml." + dead + ".2.tmp")));
}

TEST_F(FsTest, TemporaryNameFallbacks) {
  // A clock before 1970 gives time part 0; a name that is not UTF-8 gives "config". Both are seen
  // through a collision with a file of the exact expected name.
  const std::string stamp = fix_clock(std::chrono::system_clock::time_point(-5s));
  // The expected name ends in ".0.tmp". Holding our own pid, the file survives the sweep and
  // forces the collision whose message shows the name.
  put(dir_ / fmt::format(".store.json.{}.tmp", stamp), "");
  auto st = core::write_file_atomically(dir_ / "store.json", "x");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find(fmt::format(".store.json.{}.0.tmp", ::getpid())), std::string::npos);

  put(dir_ / fmt::format(".config.{}.tmp", stamp), "");
  // The byte 0xff occurs nowhere in valid UTF-8, so the name part falls back to "config" while the
  // target path itself is unchanged.
  st = core::write_file_atomically(dir_ / "bad\xff.json", "x");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find(".config."), std::string::npos) << st.error().message;
  EXPECT_FALSE(fs::exists(dir_ / "bad\xff.json"));
}

TEST_F(FsTest, FailedRenameRemovesTemporaryAndKeepsTarget) {
  // A non-empty folder where the file should go: the rename fails after the temporary was written.
  const fs::path target = dir_ / "store.json";
  fs::create_directory(target);
  put(target / "keep", "kept");
  auto st = core::write_file_atomically(target, "new");
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().message.empty());
  // The folder and the temporary were both created, so neither of the two messages that begin this
  // way may appear.
  EXPECT_EQ(st.error().message.find("创建"), std::string::npos);  // the system's own text
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"store.json"});
  EXPECT_EQ(read_file(target / "keep"), "kept");
}

// Files of one folder replaced together: each temporary synced (in any order), then one sync of
// the folder after every rename.
TEST_F(FsTest, FilesReplacedTogetherShareOneFolderSync) {
  put(dir_ / "state.json", "old state");
  std::mutex mu;
  std::vector<std::string> syncs;
  bool marker_in_place = false;  // as the folder's sync began
  // The lock is needed because the temporaries may be synced on several threads at once, each
  // calling the watcher on its own. The path reported is the target's, not the temporary's, so
  // file names can be compared directly.
  const zv_testing::ScopedInstall watch(core::sync_env, core::install_sync_env, {.on_sync = [&](const fs::path& p) {
    std::lock_guard lock(mu);
    // The marker is last in the list and renames follow the list's order, so finding its new bytes
    // here means the earlier renames were made before the folder's sync.
    if (p == dir_) marker_in_place = read_file(dir_ / "marker") == "m";
    syncs.push_back(p == dir_ ? "<folder>" : p.filename().string());
  }});
  const core::FileReplacement files[] = {
      {dir_ / "state.json", "new state"}, {dir_ / "task.json", "task"}, {dir_ / "marker", "m"}};
  const auto out = core::replace_files_atomically(files, true);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[0] && out[1] && out[2]);
  // Three files plus one folder; a folder sync per file would give 6.
  ASSERT_EQ(syncs.size(), 4u);
  EXPECT_EQ(std::set<std::string>(syncs.begin(), syncs.begin() + 3),
            (std::set<std::string>{"state.json", "task.json", "marker"}));
  EXPECT_EQ(syncs[3], "<folder>");
  EXPECT_TRUE(marker_in_place);
  EXPECT_EQ(read_file(dir_ / "state.json"), "new state");
  EXPECT_EQ(read_file(dir_ / "task.json"), "task");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"state.json", "task.json", "marker"}));
}

// What a failure leaves: the failed file its old bytes, with stop_at_failure every file after it
// too, and no temporary anywhere. A failed `alongside` keeps every file as it was.
TEST_F(FsTest, AFailureLeavesTheFilesItStopsWhole) {
  // One row per way to fail. The last two fields are the expected statuses, and they also decide
  // which bytes the checks below look for.
  struct Case {
    const char* what;
    bool first_fails_to_rename;
    bool stop_at_failure;
    bool alongside_fails;
    bool first_ok, second_ok;
  };
  const Case cases[] = {
      {"a failed first rename stops the second", true, true, false, false, false},
      {"without stop the second is written", true, false, false, false, true},
      {"a failed alongside stops both", false, true, true, false, false},
  };
  for (const Case& c : cases) {
    // A folder of its own for each row, so that leftovers of one cannot hide in another.
    const fs::path d = dir_ / c.what;
    fs::create_directory(d);
    if (c.first_fails_to_rename) {
      fs::create_directory(d / "a.json");  // a non-empty folder where the file should go
      put(d / "a.json" / "keep", "kept");
    } else {
      put(d / "a.json", "old a");
    }
    put(d / "b.json", "old b");
    const core::FileReplacement files[] = {{d / "a.json", "new a"}, {d / "b.json", "new b"}};
    std::function<core::Status()> alongside;
    // Left empty in the other rows, which counts as not given.
    if (c.alongside_fails) alongside = [] { return core::fail("日志同步失败"); };
    const auto out = core::replace_files_atomically(files, c.stop_at_failure, alongside);
    ASSERT_EQ(out.size(), 2u) << c.what;
    EXPECT_EQ(bool(out[0]), c.first_ok) << c.what;
    EXPECT_EQ(bool(out[1]), c.second_ok) << c.what;
    if (c.alongside_fails) {
      // Both files carry the failure of alongside itself, though their own temporaries were
      // written without trouble.
      EXPECT_EQ(out[0].error().message, "日志同步失败") << c.what;
      EXPECT_EQ(out[1].error().message, "日志同步失败") << c.what;
      EXPECT_EQ(read_file(d / "a.json"), "old a") << c.what;
    } else {
      EXPECT_EQ(read_file(d / "a.json" / "keep"), "kept") << c.what;
    }
    // In the first row b.json's own write had no trouble; it keeps its old bytes because the file
    // before it failed and stop_at_failure is set.
    EXPECT_EQ(read_file(d / "b.json"), c.second_ok ? "new b" : "old b") << c.what;
    EXPECT_EQ(names_in(d), (std::set<std::string>{"a.json", "b.json"})) << c.what;
  }
}

TEST_F(FsTest, ParentThatIsAFileFailsAsFolderCreation) {
  put(dir_ / "plain", "file");
  auto st = core::write_file_atomically(dir_ / "plain" / "sub" / "x.json", "x");
  ASSERT_FALSE(st);
  // The message names the whole parent folder asked for, not the component that stood in the way.
  EXPECT_EQ(st.error().message, "创建目录失败: " + (dir_ / "plain" / "sub").string());
  EXPECT_FALSE(st.error().cause.empty());
  EXPECT_EQ(read_file(dir_ / "plain"), "file");

  EXPECT_TRUE(core::ensure_dir(dir_));  // existing folder is fine
  // Appending "" leaves a trailing slash, so the path's last component is empty; the folders must
  // still be created with the private mode.
  EXPECT_TRUE(core::ensure_dir(dir_ / "x" / "y" / ""));
  EXPECT_EQ(mode_of(dir_ / "x" / "y"), 0700u);
}

TEST_F(FsTest, ReadStoreFileOnlyMissingIsAbsent) {
  auto missing = core::read_store_file(dir_ / "none.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  const std::string big(200000, 'z');
  // Large enough to catch a reader that takes one short read for the whole file, with a NUL near
  // the end to catch one that treats the bytes as a C string.
  put(dir_ / "data.bin", big + std::string("\0end", 4));
  auto got = core::read_store_file(dir_ / "data.bin");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, big + std::string("\0end", 4));

  put(dir_ / "empty", "");
  got = core::read_store_file(dir_ / "empty");
  // An empty file is a present value of length 0, distinct from the nullopt of a missing one.
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, "");

  fs::create_directory(dir_ / "folder.json");
  auto folder = core::read_store_file(dir_ / "folder.json");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "读取文件失败: " + (dir_ / "folder.json").string() + ": Is a directory");

  // A file where a folder is expected is not "missing" either.
  auto under_file = core::read_store_file(dir_ / "data.bin" / "x");
  // The system reports ENOTDIR here rather than ENOENT, and ENOENT alone means absent.
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message, "读取文件失败: " + (dir_ / "data.bin" / "x").string() + ": Not a directory");
}

TEST_F(FsTest, MoveAsideBrokenNeverOverwritesEarlierCopy) {
  fix_clock(std::chrono::system_clock::time_point(1748766600123456789ns));
  const fs::path store = dir_ / "characters.toml";
  put(store, "broken one");
  auto first = core::move_aside_broken(store);
  ASSERT_TRUE(first) << first.error().message;
  // 1748766600 seconds is 2025-06-01 08:30:00 in UTC, and the fraction .123456789 is cut to 123
  // milliseconds.
  EXPECT_EQ(*first, dir_ / "characters.toml.broken-20250601-083000.123");
  EXPECT_FALSE(fs::exists(store));
  EXPECT_EQ(read_file(*first), "broken one");

  put(store, "broken two");  // same millisecond
  auto second = core::move_aside_broken(store);
  ASSERT_TRUE(second);
  // The clock stands still, so the plain timestamped name is already taken. A bare rename onto it
  // would silently replace the first copy; the second must get another name.
  EXPECT_NE(*second, *first);
  EXPECT_EQ(read_file(*first), "broken one");
  EXPECT_EQ(read_file(*second), "broken two");

  auto gone = core::move_aside_broken(dir_ / "nothing.toml");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "备份损坏文件失败: " + (dir_ / "nothing.toml").string());
}

TEST_F(FsTest, WritesAllBytesAndListsFolderNames) {
  const fs::path file = dir_ / "out.bin";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // 196615 bytes, deliberately not a round multiple of a common buffer size, so a dropped last
  // piece would show.
  const std::string bytes(3 * 65536 + 7, 'z');
  EXPECT_TRUE(core::write_all(fd, bytes));
  ::close(fd);
  EXPECT_EQ(read_file(file), bytes);
  // fd still holds the old number, which names no open file now, so the write fails with EBADF and
  // gives the system's text.
  auto closed = core::write_all(fd, "x");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "Bad file descriptor");

  fs::create_directory(dir_ / "sub");
  auto names = core::list_dir_names(dir_);
  ASSERT_TRUE(names) << names.error().message;
  EXPECT_EQ(std::set<std::string>(names->begin(), names->end()), (std::set<std::string>{"out.bin", "sub"}));
  const int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  // The descriptor stays the caller's to close: listing reads through a duplicate.
  auto at = core::list_dir_names_at(dir_fd);
  ::close(dir_fd);
  ASSERT_TRUE(at);
  // Just out.bin and sub; "." and ".." would make it 4.
  EXPECT_EQ(at->size(), 2u);

  auto missing = core::list_dir_names(dir_ / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
  EXPECT_EQ(missing.error().code, core::ErrorKind::open);
  // The failure comes from opening the path as a folder, so the code is open and not read.
  EXPECT_EQ(core::list_dir_names(file).error().code, core::ErrorKind::open);  // a file is no folder
}

}  // namespace
