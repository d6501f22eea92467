// The job store: key transforms, atomic writes, the cache, erase and the listing.
#include "server/jobs/job_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base/process_log.h"
#include "common/testing/temp_folder.h"

namespace pv::server {
namespace {

namespace fs = std::filesystem;

// Runs the store on real files in a temporary folder and checks contents, names, messages and log
// lines. The fixture gives each test a new root and puts the store's folder two levels down in it,
// so that a key climbing out would land where outside() sees it. Log lines pass through captureLog
// into gLog, guarded by gLogMu because listings may log from several threads. The threaded tests
// count failures in atomics and check them after joining.
std::mutex gLogMu;
std::vector<std::string> gLog;
void captureLog(std::string_view line) {
  std::lock_guard lock(gLogMu);
  gLog.emplace_back(line);
}

class JobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::MakeTempFolder("pv-jobstore-");
    ASSERT_FALSE(root_.empty());
    // The store's own folder is left unmade, since tests check that the first write makes it; just
    // its parent is created.
    base_ = root_ / "srv" / "jobs";
    fs::create_directories(root_ / "srv");
    // gLog outlives a single test, so lines from the one before have to go.
    gLog.clear();
    SetLogSinkForTest(captureLog);
  }
  void TearDown() override {
    SetLogSinkForTest(nullptr);
    fs::remove_all(root_);
  }

  // A file that cannot be opened reads as the empty string, so a match with real content also
  // shows that the file is there.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Writes past the store, so that neither its cache nor its hooks learn of the change. The stream
  // is closed at the end of the statement, before a test reads the file.
  static void put(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  std::vector<std::string> listAll(const KVStore& s) {
    std::vector<std::string> keys;
    s.List([&](const std::string& k) {
      keys.push_back(k);
      return true;
    });
    return keys;
  }
  // Every path below the temporary root, except those inside the store's folder.
  std::set<std::string> outside() {
    std::set<std::string> paths;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path() == base_) {
        // The store's folder is left out with all it holds, since accepted keys may change it.
        it.disable_recursion_pending();
        continue;
      }
      // The content is part of the entry, so a file that was overwritten shows up as much as one
      // that was added or removed.
      paths.insert(it->path().string() + (it->is_directory() ? "/" : "=" + slurp(it->path())));
    }
    return paths;
  }
  size_t logged(std::string_view text) {
    std::lock_guard lock(gLogMu);
    size_t n = 0;
    for (const std::string& l : gLog) n += l.find(text) != std::string::npos;
    return n;
  }

  fs::path root_, base_;
};

TEST_F(JobStoreTest, WriteReadListErase) {
  KVStore s(base_);
  EXPECT_FALSE(fs::exists(base_));  // making the store touches nothing
  ASSERT_TRUE(s.Write("3/abc", "{\"a\":1}").ok());
  const fs::path file = base_ / "3" / "abc.json";
  EXPECT_EQ(slurp(file), "{\"a\":1}");
  // Read the same way as the store does, by setting the mask and putting it back, so that the
  // expected modes fit whatever mask the tests run under.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(file).permissions(), static_cast<fs::perms>(0666 & ~mask));
  EXPECT_EQ(fs::status(base_ / "3").permissions(), static_cast<fs::perms>(0777 & ~mask));
  EXPECT_EQ(std::distance(fs::directory_iterator(base_ / "3"), {}), 1) << "no temporary file is left";

  Result<std::string> r = s.Read("3/abc");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, "{\"a\":1}");
  EXPECT_EQ(listAll(s), std::vector<std::string>{"3/abc"});

  ASSERT_TRUE(s.Write("3/def", "x").ok());
  ASSERT_TRUE(s.Erase("3/abc").ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(base_ / "3")) << "the folder still holds 3/def";
  ASSERT_TRUE(s.Erase("3/def").ok());
  EXPECT_FALSE(fs::exists(base_ / "3"));
  EXPECT_TRUE(fs::is_directory(base_)) << "the base folder stays";
  EXPECT_FALSE(s.Read("3/abc").ok()) << "an erased key reads as missing, not from the cache";
}

TEST_F(JobStoreTest, PriorHookHandsTheReplacedContentOfWantedKeys) {
  KVStore s(base_);
  std::vector<std::string> told;  // key, new content or "-", prior or "-"
  // The filter decides whether the old content is read, not whether the hook is called: "1/skip"
  // is still reported, with no prior.
  s.SetPriorHook([](std::string_view key) { return key != "1/skip"; },
                 [&](std::string_view key, std::optional<std::string_view> content, std::optional<std::string_view> prior) {
                   told.push_back(std::string(key) + " " + std::string(content.value_or("-")) + " " +
                                  std::string(prior.value_or("-")));
                 });
  ASSERT_TRUE(s.Write("1/a", "one").ok());
  ASSERT_TRUE(s.Write("1/a", "two").ok());
  ASSERT_TRUE(s.Write("1/skip", "x").ok());
  ASSERT_TRUE(s.Write("1/skip", "y").ok());
  ASSERT_TRUE(s.Erase("1/a").ok());
  EXPECT_FALSE(s.Erase("1/a").ok());  // a failed change tells nothing
  // The second write of "1/skip" shows "-" although the file held "x", and the last line is the
  // erase, with no new content and "two" as the prior.
  EXPECT_EQ(told, (std::vector<std::string>{"1/a one -", "1/a two one", "1/skip x -", "1/skip y -", "1/a - two"}));

  // The listing with modification times.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(50);
  // The time is set from outside and compared exactly below, which needs a file system that keeps
  // it at full precision.
  fs::last_write_time(base_ / "1" / "skip.json", old);
  std::vector<std::pair<std::string, bool>> seen;
  s.ListModified([&](const std::string& key, std::optional<fs::file_time_type> modified) {
    seen.emplace_back(key, modified && *modified == old);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"1/skip", true}}));
}

TEST_F(JobStoreTest, StaleTemporariesOfInterruptedWritesAreRemoved) {
  fs::create_directories(base_ / "3");
  // The second name is the shortest that can match: one character between the dot and ".json.",
  // then six digits.
  const std::vector<std::string> stale{"3/.0f8c.json.Ab12Cd", "3/.x.json.000000"};
  // Each name misses one condition: no leading dot, three letters at the end instead of six,
  // ".txt" for ".json", no suffix at all, and a matching name that lies directly in the base
  // folder.
  const std::vector<std::string> kept{"3/0f8c.json", "3/.0f8c.json.Ab1", "3/.0f8c.txt.Ab12Cd", "3/.hidden",
                                      ".top.json.Ab12Cd"};
  for (const auto& name : stale) std::ofstream(base_ / name) << "{";
  for (const auto& name : kept) std::ofstream(base_ / name) << "{";
  fs::create_directories(base_ / "3" / ".dir.json.Ab12Cd");  // not a regular file: left alone
  std::set<std::string> removed;
  for (const fs::path& p : RemoveStaleJobTemporaries(base_)) removed.insert(fs::relative(p, base_).string());
  // Comparing whole sets also catches a path reported that should have stayed.
  EXPECT_EQ(removed, std::set<std::string>(stale.begin(), stale.end()));
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(base_ / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(base_ / name)) << name;
  EXPECT_TRUE(fs::is_directory(base_ / "3" / ".dir.json.Ab12Cd"));
  EXPECT_TRUE(RemoveStaleJobTemporaries(root_ / "missing").empty());
}

TEST_F(JobStoreTest, ErrorsChangeNothing) {
  KVStore s(base_);
  EXPECT_EQ(s.Write("", "x").message(), "empty key");
  EXPECT_FALSE(s.Read("").ok());  // the file .json, which does not exist
  // The refused write must fail before the staging, which would have made the folder.
  EXPECT_FALSE(fs::exists(base_));

  ASSERT_TRUE(s.Write("3/keep", "k").ok());
  Status missing = s.Erase("3/none");
  EXPECT_NE(missing.message().find("No such file"), std::string::npos) << missing.message();

  // This is the very path that the key "3/dir" maps to, so each operation on that key meets a
  // folder where it expects a file.
  fs::create_directories(base_ / "3" / "dir.json");
  EXPECT_FALSE(s.Erase("3/dir").ok());
  EXPECT_TRUE(fs::is_directory(base_ / "3" / "dir.json"));
  Result<std::string> folder = s.Read("3/dir");
  EXPECT_FALSE(folder.ok());
  // A write over a folder fails at its last step and leaves no temporary file behind.
  Status over = s.Write("3/dir", "x");
  EXPECT_NE(over.message().find("rename"), std::string::npos) << over.message();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(base_ / "3")) names.push_back(e.path().filename().string());
  // A directory iterator gives names in no set order, so they are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dir.json", "keep.json"}));

  // A folder part that is a file: the step and the reason are named.
  put(base_ / "9", "file");
  // With a file at "9" the folder cannot be made, so the write stops before there is a temporary
  // file.
  Status mk = s.Write("9/x", "x");
  EXPECT_EQ(mk.message().rfind("mkdir ", 0), 0u) << mk.message();
  EXPECT_EQ(slurp(base_ / "3" / "keep.json"), "k");
}

TEST_F(JobStoreTest, NoKeyReachesOutsideTheFolder) {
  KVStore s(base_);
  // These files lie where climbing keys would end up: from srv/jobs, "../victim" would reach
  // srv/victim.json and "../../victim" the one in the root.
  put(root_ / "srv" / "victim.json", "v");
  put(root_ / "victim.json", "v");
  put(root_ / "srv" / "x" / "y.json", "v");
  put(base_ / "3" / "seed.json", "seed");
  const std::set<std::string> before = outside();

  // The keys with a NUL are built with a length, as a plain literal would end at the NUL. Percent
  // signs are ordinary characters to the store, which decodes nothing: "%2e%2e/victim" is a folder
  // with that odd name, while "..%2fvictim" is refused for its leading dot.
  const struct {
    std::string key;
    bool refused;
  } kCases[] = {
      {"..", true},           {"../victim", true},        {"3/../../victim", true}, {"../../victim", true},
      {".", true},            {"./3/seed", true},          {"3/./seed", true},       {"3/..", true},
      {"/victim", true},      {"/etc/passwd", true},       {"3//seed", true},        {"3/", true},
      {"/", true},            {"..\\victim", true},        {"3\\..\\..\\victim", true},
      {std::string("..\0/victim", 9), true},               {std::string("3/seed\0/../..", 13), true},
      {"3/.hidden", true},    {"..%2fvictim", true},       {"x/y", false},           {"%2e%2e/victim", false},
      {"%2e%2e%2fvictim", false}, {"3/%2E%2E", false},     {"3/...json", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    Status w = s.Write(c.key, "written");
    Result<std::string> r = s.Read(c.key);
    // Erasing at once also takes away the folders an accepted key made, so the next case starts
    // from the same state.
    Status e = s.Erase(c.key);
    if (c.refused) {
      EXPECT_EQ(w.message(), "bad key");
      EXPECT_EQ(r.ok() ? "" : r.message(), "bad key");
      EXPECT_EQ(e.message(), "bad key");
    } else {
      EXPECT_TRUE(w.ok()) << w.message();
      EXPECT_TRUE(r.ok() && *r == "written");
      EXPECT_TRUE(e.ok()) << e.message();
    }
    // Compared after each key, so that the trace names the one that changed something.
    EXPECT_EQ(outside(), before);
  }
  EXPECT_EQ(slurp(base_ / "3" / "seed.json"), "seed");
}

TEST_F(JobStoreTest, ListingOrderAndRefusals) {
  KVStore s(base_);
  // Written out of order, so that the order of the result has to come from the walk.
  for (const char* k : {"2/b", "10/a", "2/a", "10/c", "1/z", "2/B"}) ASSERT_TRUE(s.Write(k, k).ok());
  // A key of three parts can be written, but its folder lies below another folder and the listing
  // refuses it.
  ASSERT_TRUE(s.Write("a/b/c", "three parts").ok());
  EXPECT_TRUE(fs::exists(base_ / "a" / "b" / "c.json"));
  put(base_ / "3" / "notes.txt", "n");
  put(base_ / "3" / "a", "short name");
  put(base_ / "3" / ".abc.json.Xy12Zq", "an interrupted write");
  put(base_ / "x.json", "at the top");
  // An empty folder gives no key and no log line.
  fs::create_directories(base_ / "emptyagent");
  gLog.clear();

  // Names are compared byte by byte: "10" comes before "2", and "B" before "a". The empty key at
  // the end is x.json from the top folder, as "x" sorts after the other names there.
  EXPECT_EQ(listAll(s), (std::vector<std::string>{"1/z", "10/a", "10/c", "2/B", "2/a", "2/b", ""}));
  // 3/a, 3/notes.txt and the folder a/b, whose file is not listed.
  EXPECT_EQ(logged("Invalid file found in storage folder!"), 3u);
  EXPECT_EQ(logged(".abc"), 0u) << "temporary files are passed over silently";
  EXPECT_EQ(gLog.size(), 3u);
}

TEST_F(JobStoreTest, ListingWithoutFolderAndAbandoned) {
  KVStore s(base_);
  EXPECT_TRUE(listAll(s).empty());
  EXPECT_TRUE(gLog.empty());

  for (const char* k : {"1/a", "1/b", "2/a", "2/b"}) ASSERT_TRUE(s.Write(k, k).ok());
  std::vector<std::string> seen;
  // Read takes the store's lock inside the consumer, which works because the walk holds none.
  s.List([&](const std::string& k) {
    seen.push_back(k);
    // The consumer may use the store while the walk goes on.
    EXPECT_TRUE(s.Read(k).ok());
    // Returns true at one and two keys and false at the third, so "2/b" is not handed out.
    return seen.size() < 3;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"1/a", "1/b", "2/a"}));
}

TEST_F(JobStoreTest, CacheServesReadsUntilTheKeyChanges) {
  KVStore s(base_);
  ASSERT_TRUE(s.Write("1/a", "first").ok());
  ASSERT_EQ(*s.Read("1/a"), "first");
  // The store is not told of this change, so the old text in the next read can come from the cache
  // alone.
  put(base_ / "1" / "a.json", "changed behind the store");
  EXPECT_EQ(*s.Read("1/a"), "first") << "served from the cache";
  ASSERT_TRUE(s.Write("1/a", "second").ok());
  EXPECT_EQ(*s.Read("1/a"), "second");
  // The folder "1" exists here, so it is the missing file that gives false, not a missing folder.
  Result<bool> gone = s.WriteIfExists("1/missing", "x");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(*gone);
  EXPECT_FALSE(fs::exists(base_ / "1" / "missing.json"));
  Result<bool> there = s.WriteIfExists("1/a", "third");
  ASSERT_TRUE(there.ok());
  EXPECT_TRUE(*there);
  EXPECT_EQ(*s.Read("1/a"), "third");
  ASSERT_TRUE(s.Erase("1/a").ok());
  // The erase also removed the emptied folder, so this covers a key whose folder is gone.
  EXPECT_FALSE(*s.WriteIfExists("1/a", "after erase"));
  EXPECT_FALSE(s.Read("1/a").ok());
}

TEST_F(JobStoreTest, CacheHoldsAtMostOneMebibyte) {
  KVStore s(base_);
  // 307200 bytes: three make 921600, within the limit of 1048576, while four would make 1228800.
  const size_t third = 300 * 1024;
  for (char c : std::string("abcd")) ASSERT_TRUE(s.Write(std::string("1/") + c, std::string(third, c)).ok());
  for (char c : std::string("abcd")) ASSERT_EQ(s.Read(std::string("1/") + c)->size(), third);
  EXPECT_EQ(s.CachedBytes(), 3 * third) << "one entry dropped to make room";

  // A file over the limit is never cached, and leaves the cache as it was.
  ASSERT_TRUE(s.Write("1/big", std::string(kStoreCacheLimit + 1, 'x')).ok());
  ASSERT_EQ(s.Read("1/big")->size(), kStoreCacheLimit + 1);
  // The sum is unchanged, so the large file neither went in nor pushed anything out.
  EXPECT_EQ(s.CachedBytes(), 3 * third);
  put(base_ / "1" / "big.json", "small now");
  // The new text shows that the large content was not kept: a cached copy would have been returned
  // instead.
  EXPECT_EQ(*s.Read("1/big"), "small now");

  // A file of exactly the limit is cached, alone.
  ASSERT_TRUE(s.Write("1/full", std::string(kStoreCacheLimit, 'f')).ok());
  ASSERT_TRUE(s.Read("1/full").ok());
  // The total can equal the limit just when all other entries have gone, the small text read a
  // moment ago included.
  EXPECT_EQ(s.CachedBytes(), kStoreCacheLimit);
}

// Readers see one whole content or the other, never a mixture, and never an older one once the
// last write has returned; a listing runs alongside.
TEST_F(JobStoreTest, ConcurrentReadsSeeWholeContents) {
  KVStore s(base_);
  // Both contents have the same length and differ in each byte, so a mixture of the two equals
  // neither.
  const std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
  ASSERT_TRUE(s.Write("1/k", a).ok());
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        Result<std::string> r = s.Read("1/k");
        // Counted and not asserted here; the test checks the total once the threads have joined.
        if (!r.ok() || (*r != a && *r != b)) ++bad;
        s.List([](const std::string&) { return true; });
      }
    });
  }
  // EXPECT rather than ASSERT, so that the readers are always joined.
  for (int i = 0; i < 300; ++i) {
    EXPECT_TRUE(s.Write("1/k", i % 2 ? a : b).ok());
    // Seven more keys come and go beside the main one. Round 0 erases the one file in folder "2",
    // so the folder itself disappears while listings run.
    EXPECT_TRUE(s.Write("2/other" + std::to_string(i % 7), "o").ok());
    if (i % 3 == 0) {
      EXPECT_TRUE(s.Erase("2/other" + std::to_string(i % 7)).ok());
    }
    // A reader may have loaded the old content just before this write. The change counter has to
    // keep it from caching that copy afterwards, or this read would return it.
    Result<std::string> r = s.Read("1/k");
    EXPECT_TRUE(r.ok() && *r == (i % 2 ? a : b)) << "no stale copy after a write, round " << i;
  }
  // Set before the joins, since the readers loop until they see it.
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad, 0);
}

// Writes of many keys at once, polls' writes of jobs erased meanwhile and erases that empty the
// folder: every write that returned ok is there, no erased job comes back, no temporary file and
// no emptied folder stays.
TEST_F(JobStoreTest, ConcurrentWritesAndErasesInOneFolder) {
  KVStore s(base_);
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // The thread's number is part of the key, so no two threads share one and each result
        // depends on the thread's own steps.
        const std::string key = "5/w" + std::to_string(t) + "-" + std::to_string(i);
        // Other threads' erases may empty the folder at this moment; the write must still succeed,
        // whether it finds the folder or makes it again.
        if (!s.Write(key, "job").ok()) ++failed;
        if (i % 2 == 0) {
          if (!s.Erase(key).ok()) ++failed;
          // The key was erased by this same thread, so both an error and a true count as failures.
          Result<bool> late = s.WriteIfExists(key, "late poll");
          if (!late.ok() || *late) ++failed;
        }
      }
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failed, 0);
  // Each of the 8 threads erases its even rounds, which leaves 20 of 40 keys, 160 in all.
  EXPECT_EQ(listAll(s).size(), 8u * 20u);
  std::size_t temporaries = 0;
  for (const auto& e : fs::recursive_directory_iterator(base_)) temporaries += e.path().filename().string()[0] == '.';
  EXPECT_EQ(temporaries, 0u);
  // Erasing the rest empties the folder, and a late poll does not make it again.
  for (const std::string& key : listAll(s)) ASSERT_TRUE(s.Erase(key).ok());
  EXPECT_FALSE(fs::exists(base_ / "5"));
  // This key came from an odd round and lived until the loop above, so its folder has only just
  // gone.
  EXPECT_FALSE(*s.WriteIfExists("5/w0-1", "late poll"));
  EXPECT_FALSE(fs::exists(base_ / "5"));
}

}  // namespace
}  // namespace pv::server
