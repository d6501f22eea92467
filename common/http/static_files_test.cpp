// Tests of file serving from a folder, from one file and from a built-in archive.
#include "common/http/static_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/http/handlers.h"
#include "kTestArchive.h"

namespace pv {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Records how the body was written, to see that large files go out in pieces.
class PieceRecorder : public http::ResponseRecorder {
 public:
  // Counts the call and its size before passing the data on, so the base recorder still collects
  // the whole body and its answer reaches the handler unchanged.
  bool write(std::string_view data) override {
    ++writes;
    largest = std::max(largest, data.size());
    return ResponseRecorder::write(data);
  }
  int writes = 0;
  size_t largest = 0;
};

// One request in short form. Tests name just the fields that differ from a plain GET; designated
// initializers must follow the declaration order, so moving a field here breaks the calls below.
struct Get {
  std::string method = "GET";
  std::string path = {};  // decoded, as the frame hands it on
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string query = {};
};

// Calls the handler directly, with no router or socket in between, so a path reaches it exactly as
// the test wrote it. The recorder comes back by value, which lets a test read the status or a
// header straight from the call.
PieceRecorder run(const http::Handler& h, const Get& g) {
  http::Request r;
  r.method = g.method;
  r.path = g.path;
  // The "?" is added just for a non-empty query: "/rest/site/index.html" with "v=1" becomes
  // "/rest/site/index.html?v=1".
  r.target = g.path + (g.query.empty() ? "" : "?" + g.query);
  r.rawQuery = g.query;
  for (const auto& [k, v] : g.headers) r.headers.set(k, v);
  PieceRecorder w;
  h(w, r);
  return w;
}

// Makes the parent folders first, because opening a stream does not. Binary mode keeps the bytes
// as given, so the expected lengths and ranges hold on every platform. The temporary stream is
// closed at the end of its statement, before a handler reads the file.
void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process share the name, so the folder is emptied before each of them.
    base_ = fs::path(::testing::TempDir()) / ("static_files_test_" + std::to_string(getpid()));
    fs::remove_all(base_);
    root_ = base_ / "root";
    fs::create_directories(root_);
    files_ = FileServer(root_, "/rest");
  }
  // remove_all deletes a symbolic link itself and not what it points to, so the links made by a
  // test do no harm here.
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_, root_;
  http::Handler files_;
};

TEST_F(StaticFilesTest, ContentTypeByExtensionElseSniffed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.html", "text/html; charset=utf-8"}, {"b.css", "text/css; charset=utf-8"},
      {"c.js", "text/javascript; charset=utf-8"}, {"d.json", "application/json"},
      {"e.png", "image/png"}, {"f.svg", "image/svg+xml"},
      {"g.ico", "image/vnd.microsoft.icon"}, {"h.txt", "text/plain; charset=utf-8"},
      {"i.js.map", "application/json"}, {"j.yaml", "application/yaml"},
      {"K.HTML", "text/html; charset=utf-8"},
  };
  // All these files hold the same bytes, so the differing types can come only from the names.
  // "K.HTML" shows that case does not matter, and "i.js.map" that the last extension decides.
  for (const auto& [name, type] : cases) {
    writeFile(root_ / name, "\x01\x02 not sniffed");
    PieceRecorder w = run(files_, {.path = "/rest/" + name});
    EXPECT_EQ(w.status, 200) << name;
    EXPECT_EQ(w.sentHeaders.get("Content-Type"), type) << name;
  }
  // "notes" and "page" have no extension, so their content has to decide the type.
  writeFile(root_ / "notes", "plain words\n");
  writeFile(root_ / "page", "<html><body>hi</body></html>");
  // The length is given because the data starts with a zero byte; as a plain literal it would end
  // there and the file would be empty.
  writeFile(root_ / "blob.bin", std::string("\x00\x01\x02", 3));
  EXPECT_EQ(run(files_, {.path = "/rest/notes"}).sentHeaders.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(run(files_, {.path = "/rest/page"}).sentHeaders.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(run(files_, {.path = "/rest/blob.bin"}).sentHeaders.get("Content-Type"), "application/octet-stream");
}

TEST_F(StaticFilesTest, ConditionalRequests) {
  writeFile(root_ / "a.txt", "0123456789");
  // The clock usually leaves a fraction of a second in the file time, while Last-Modified carries
  // whole seconds. Sending that value back gives 304 only if the fraction is left out of the
  // comparison.
  fs::last_write_time(root_ / "a.txt", fs::file_time_type::clock::now() - std::chrono::hours(48));
  PieceRecorder first = run(files_, {.path = "/rest/a.txt"});
  std::string modified = first.sentHeaders.get("Last-Modified");
  // Stops the test here, since the cases below send this value back and would mean something else
  // with an empty one.
  ASSERT_FALSE(modified.empty());
  EXPECT_TRUE(modified.ends_with(" GMT")) << modified;

  struct Case {
    std::string header, value;
    int status;
  };
  // A date equal to the file's counts as unchanged, and one that cannot be read is ignored. "*"
  // matches any existing file, so If-None-Match answers 304, while the tag "abc" matches nothing:
  // If-None-Match then sends the file and If-Match fails with 412.
  const std::vector<Case> cases = {
      {"If-Modified-Since", modified, 304},
      {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT", 200},
      {"If-Modified-Since", "not a date", 200},
      {"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT", 412},
      {"If-Unmodified-Since", modified, 200},
      {"If-None-Match", "*", 304},
      {"If-None-Match", "\"abc\"", 200},
      {"If-Match", "\"abc\"", 412},
  };
  for (const Case& c : cases) {
    PieceRecorder w = run(files_, {.path = "/rest/a.txt", .headers = {{c.header, c.value}}});
    EXPECT_EQ(w.status, c.status) << c.header << ": " << c.value;
    if (c.status == 304) {
      EXPECT_EQ(w.body, "");
      EXPECT_FALSE(w.sentHeaders.has("Content-Type"));
    }
  }
}

TEST_F(StaticFilesTest, SingleRanges) {
  writeFile(root_ / "a.txt", "0123456789");
  struct Case {
    std::string range;
    int status;
    std::string body, contentRange;
  };
  const std::vector<Case> cases = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=-20", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},  // several ranges: the whole file
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=3-1", 416, "invalid range\n", ""},
      {"bytes=x-1", 416, "invalid range\n", ""},
      {"items=0-1", 416, "invalid range\n", ""},
  };
  for (const Case& c : cases) {
    PieceRecorder w = run(files_, {.path = "/rest/a.txt", .headers = {{"Range", c.range}}});
    EXPECT_EQ(w.status, c.status) << c.range;
    EXPECT_EQ(w.body, c.body) << c.range;
    EXPECT_EQ(w.sentHeaders.get("Content-Range"), c.contentRange) << c.range;
    // The body of a 416 is an error text, not part of the file, so its length is left unchecked.
    if (c.status != 416) {
      EXPECT_EQ(w.sentHeaders.get("Content-Length"), std::to_string(c.body.size())) << c.range;
    }
  }
  // HEAD tells the range's length and sends nothing.
  PieceRecorder head = run(files_, {.method = "HEAD", .path = "/rest/a.txt", .headers = {{"Range", "bytes=2-5"}}});
  EXPECT_EQ(head.status, 206);
  // Both ends of a range count: 5 - 2 + 1 = 4.
  EXPECT_EQ(head.sentHeaders.get("Content-Length"), "4");
  EXPECT_EQ(head.body, "");
  // If-Range: the range holds only for the copy the client has.
  std::string modified = run(files_, {.path = "/rest/a.txt"}).sentHeaders.get("Last-Modified");
  EXPECT_EQ(run(files_, {.path = "/rest/a.txt", .headers = {{"Range", "bytes=0-0"}, {"If-Range", modified}}}).status, 206);
  // With an older date the client's copy is out of date, and joining a new piece to it would mix
  // two versions; the whole file is sent instead.
  EXPECT_EQ(run(files_, {.path = "/rest/a.txt",
                         .headers = {{"Range", "bytes=0-0"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}}})
                .status,
            200);
  // An empty file answers any range with the (empty) whole.
  writeFile(root_ / "empty.txt", "");
  // Position 0 is already the end of an empty file, where "bytes=10-" on the 10-byte file gives
  // 416; the empty file is the exception.
  EXPECT_EQ(run(files_, {.path = "/rest/empty.txt", .headers = {{"Range", "bytes=0-"}}}).status, 200);
}

TEST_F(StaticFilesTest, FoldersIndexPagesAndRedirects) {
#ifdef _WIN32
  GTEST_SKIP() << "the listed name holds < and >, which Windows file names cannot";
#endif
  writeFile(root_ / "site" / "index.html", "<p>index</p>");
  writeFile(root_ / "a.txt", "a");
  // The name holds characters that are special in HTML and in links, so the listing has to escape
  // it in two ways: "<" becomes "%3C" in the href and "&lt;" in the text.
  writeFile(root_ / "list" / "<b>&'x.txt", "x");
  fs::create_directories(root_ / "list" / "sub dir");

  PieceRecorder index = run(files_, {.path = "/rest/site/"});
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<p>index</p>");
  EXPECT_EQ(index.sentHeaders.get("Content-Type"), "text/html; charset=utf-8");

  struct Case {
    std::string path, query, location;
  };
  // The locations are relative, and the client resolves them against the request path: "site/"
  // from "/rest/site" leads to "/rest/site/", and "../a.txt" from "/rest/a.txt/" leads to
  // "/rest/a.txt". The query has to survive the redirect.
  const std::vector<Case> redirects = {
      {"/rest/site/index.html", "", "./"},
      {"/rest/site/index.html", "v=1", "./?v=1"},
      {"/rest/site", "", "site/"},
      {"/rest", "", "rest/"},  // the root named without its slash
      {"/rest/a.txt/", "", "../a.txt"},
      {"/rest/sub dir", "", ""},  // missing: no redirect
  };
  for (const Case& c : redirects) {
    PieceRecorder w = run(files_, {.path = c.path, .query = c.query});
    // An empty location in the table stands for a 404.
    EXPECT_EQ(w.status, c.location.empty() ? 404 : 301) << c.path;
    EXPECT_EQ(w.sentHeaders.get("Location"), c.location) << c.path;
  }

  PieceRecorder listing = run(files_, {.path = "/rest/list/"});
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.sentHeaders.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(listing.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"%3Cb%3E%26%27x.txt\">&lt;b&gt;&amp;&#39;x.txt</a>\n"
            "<a href=\"sub%20dir/\">sub dir/</a>\n"
            "</pre>\n");
}

TEST_F(StaticFilesTest, StaysInsideTheRoot) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need a privilege on Windows; the escapes through them are Linux cases";
#endif
  // The secrets lie beside the root, so a path that got out would answer 200 with "secret" instead
  // of the 404 text.
  writeFile(base_ / "secret.txt", "secret");
  writeFile(base_ / "outside" / "secret.txt", "secret");
  writeFile(root_ / "inside.txt", "inside");
  fs::create_directory_symlink(base_ / "outside", root_ / "dirlink");
  fs::create_symlink(base_ / "secret.txt", root_ / "filelink");
  fs::create_symlink(root_ / "inside.txt", root_ / "goodlink");

  // The frame decodes "%2e%2e" before the path gets here; the router would redirect these,
  // but the file server must hold even when called directly.
  for (const std::string& path : std::vector<std::string>{"/rest/../secret.txt", "/rest/../../secret.txt", "/rest/a/../../secret.txt",
                           "/rest/dirlink/secret.txt", "/rest/dirlink/", "/rest/filelink", "/rest/x\0y"s,
                           "/restsecret.txt", "/other/inside.txt"}) {
    // The s suffix keeps the zero byte inside "/rest/x\0y"; without it the path would end at
    // "/rest/x". "/restsecret.txt" checks that the prefix ends at a slash, since cutting off
    // "/rest" as mere text would leave "secret.txt".
    PieceRecorder w = run(files_, {.path = path});
    EXPECT_EQ(w.status, 404) << path;
    EXPECT_EQ(w.body, "404 page not found\n") << path;
  }
  // Refusing every link would also pass the cases above; this one shows that a link staying inside
  // the root is followed.
  EXPECT_EQ(run(files_, {.path = "/rest/goodlink"}).body, "inside");
  // The listing may name a link, but following it stays refused.
  EXPECT_NE(run(files_, {.path = "/rest/"}).body.find("dirlink/"), std::string::npos);
}

TEST_F(StaticFilesTest, AnyMethodServesTheFileAndLargeFilesGoInPieces) {
  std::string big(1 << 20, '\0');
  // The letters repeat every 26 bytes, which does not divide a piece size that is a power of two.
  // Neighbouring pieces therefore differ, and a lost, repeated or swapped one changes the body.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  writeFile(root_ / "big.txt", big);

  PieceRecorder post = run(files_, {.method = "POST", .path = "/rest/big.txt"});
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, big);
  EXPECT_EQ(run(files_, {.method = "POST", .path = "/rest/missing.txt"}).status, 404);

  PieceRecorder head = run(files_, {.method = "HEAD", .path = "/rest/big.txt"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.sentHeaders.get("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(head.body, "");

  PieceRecorder get = run(files_, {.path = "/rest/big.txt"});
  EXPECT_EQ(get.body, big);
  // At 64 KiB at most, 1 MiB needs 16 writes or more; the test asks just for more than one, so the
  // piece size may shrink freely.
  EXPECT_GT(get.writes, 1);
  EXPECT_LE(get.largest, 64u * 1024);
}

TEST_F(StaticFilesTest, ServeFileAndFavIcon) {
  writeFile(root_ / "favicon.ico", std::string("\x00\x00\x01\x00", 4));
  http::Handler icon = FavIcon(root_ / "favicon.ico");
  PieceRecorder w = run(icon, {.path = "/favicon.ico"});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sentHeaders.get("Content-Type"), "image/vnd.microsoft.icon");
  EXPECT_EQ(w.body.size(), 4u);

  // The request path stays "/favicon.ico", which does exist under the root, so the 404 shows that
  // the path given to FavIcon picks the file. The second case is a folder, which is no regular
  // file.
  for (const fs::path& missing : {root_ / "nothing.ico", fs::path(root_)}) {
    PieceRecorder m = run(FavIcon(missing), {.path = "/favicon.ico"});
    EXPECT_EQ(m.status, 404) << missing;
    EXPECT_EQ(m.body, "404 page not found\n");
    EXPECT_EQ(m.sentHeaders.get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(EmbeddedFilesTest, ServesTheBuiltInArchive) {
  // Has to be fatal, because the next line dereferences the result.
  ASSERT_NE(kTestArchive.Find("hello.txt"), nullptr);
  EXPECT_EQ(kTestArchive.Find("hello.txt")->data, "Hello from the archive.\n");
  EXPECT_EQ(kTestArchive.Find("css/site.css")->data, "body { color: #333; }\n");
  // Archive names have no leading slash, and a folder such as "css" is not an entry of its own,
  // just a prefix of file names.
  EXPECT_EQ(kTestArchive.Find("/hello.txt"), nullptr);
  EXPECT_EQ(kTestArchive.Find("css"), nullptr);
  EXPECT_GT(kTestArchive.modified, 0);

  // The prefix is given with its closing slash here and without it at the end of the test; both
  // forms must work.
  http::Handler files = EmbeddedFileServer(kTestArchive, "/static/");
  PieceRecorder css = run(files, {.path = "/static/css/site.css"});
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body { color: #333; }\n");
  EXPECT_EQ(css.sentHeaders.get("Content-Type"), "text/css; charset=utf-8");
  std::string modified = css.sentHeaders.get("Last-Modified");
  EXPECT_FALSE(modified.empty());
  EXPECT_EQ(run(files, {.path = "/static/css/site.css", .headers = {{"If-Modified-Since", modified}}}).status, 304);

  // In "Hello from the archive." the "f" is at position 6 and the "m" at 9.
  PieceRecorder part = run(files, {.path = "/static/hello.txt", .headers = {{"Range", "bytes=6-9"}}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "from");

  PieceRecorder root = run(files, {.path = "/static/"});
  EXPECT_EQ(root.status, 200);
  EXPECT_NE(root.body.find("<a href=\"css/\">css/</a>\n<a href=\"hello.txt\">hello.txt</a>"), std::string::npos)
      << root.body;

  EXPECT_EQ(run(files, {.path = "/static/css"}).sentHeaders.get("Location"), "css/");
  EXPECT_EQ(run(files, {.path = "/static/hello.txt/"}).sentHeaders.get("Location"), "../hello.txt");
  // "cs" begins the name "css/site.css" but ends before a slash, so it is no folder. The path with
  // ".." uses the file hello.txt as if it were a folder.
  for (std::string path : {"/static/missing.txt", "/static/cs", "/static/../hello.txt/x", "/other/hello.txt"})
    EXPECT_EQ(run(files, {.path = path}).status, 404) << path;
  // The same archive under "/rest" (prefix without its slash), as the server mounts it twice.
  EXPECT_EQ(run(EmbeddedFileServer(kTestArchive, "/rest"), {.path = "/rest/hello.txt"}).status, 200);
}

}  // namespace
}  // namespace pv
