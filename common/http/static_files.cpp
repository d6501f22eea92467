// Static file serving with conditional requests, byte ranges and folder pages, over a folder
// on disk (confined to its root) or over a built-in archive.
#include "common/http/static_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/base/process_log.h"
#include "common/http/http_date.h"
#include "common/http/paths.h"
#include "common/base/text.h"

namespace pv {
namespace {

namespace fs = std::filesystem;

constexpr size_t kPieceSize = 64 * 1024;
constexpr size_t kSniffLength = 512;

// Reads up to n bytes at `offset` into buf; returns the count read, or -1 on failure.
using ReadAt = std::function<long(uint64_t offset, char* buf, size_t n)>;

// One opened file or folder of a tree.
struct Node {
  bool dir = false;
  uint64_t size = 0;
  std::time_t modified = 0;
  ReadAt read;  // files only
};

struct DirItem {
  std::string name;
  bool dir = false;
};

// A tree of files addressed by clean absolute names ("/", "/css/x.css").
class Tree {
 public:
  virtual ~Tree() = default;
  // Opens `name`; returns 0, or the HTTP status of the failure (404, 403, 500).
  virtual Result<Node> open(const std::string& name) const = 0;
  // The entries of folder `name`, or nullopt when it cannot be read.
  virtual std::optional<std::vector<DirItem>> list(const std::string& name) const = 0;
};

struct ContentType {
  std::string_view ext;
  std::string_view type;
};
constexpr ContentType kContentTypes[] = {
    {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},     {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
    {".map", "application/json"},            {".png", "image/png"},
    {".svg", "image/svg+xml"},               {".ico", "image/vnd.microsoft.icon"},
    {".txt", "text/plain; charset=utf-8"},   {".yaml", "application/yaml"},
    {".yml", "application/yaml"},            {".xml", "text/xml; charset=utf-8"},
    {".jpg", "image/jpeg"},                  {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},                   {".webp", "image/webp"},
    {".woff", "font/woff"},                  {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},                    {".pdf", "application/pdf"},
    {".wasm", "application/wasm"},           {".csv", "text/csv; charset=utf-8"},
};

// The type for a file name's extension (letter case ignored), or "" when unknown.
std::string_view typeByExtension(std::string_view name) {
  size_t slash = name.find_last_of('/');
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext = AsciiLower(name.substr(dot));
  for (const auto& t : kContentTypes)
    if (t.ext == ext) return t.type;
  return {};
}

// The last element of a slash-separated path, trailing slashes ignored; "/" for the root.
std::string baseName(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t slash = p.find_last_of('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Clean absolute form of a name, without a trailing "/": "/a/./b/../c/" -> "/a/c".
std::string cleanName(std::string_view p) {
  std::string clean = CleanPath(p);
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

void notFound(http::ResponseWriter& w) { http::Error(w, "404 page not found", 404); }

// The answer for a file that could not be opened: 404, 403 or 500 by the error's kind.
void failWith(http::ResponseWriter& w, const Error& e) {
  if (e.kind == ErrorKind::kMissing) return notFound(w);
  if (e.kind == ErrorKind::kDenied) return http::Error(w, "403 Forbidden", 403);
  http::Error(w, "500 Internal Server Error", 500);
}

Error missing() { return Error{"no such file", ErrorKind::kMissing}; }

// A redirect relative to the request's own URL, so that it holds under any stripped prefix.
void localRedirect(http::ResponseWriter& w, const http::Request& r, std::string_view target) {
  w.header().set("Location", RedirectLocation(target, r));
  w.writeHeader(301);
}

void writeNotModified(http::ResponseWriter& w) {
  w.header().del("Content-Type");
  w.header().del("Content-Length");
  w.header().del("Content-Encoding");
  w.writeHeader(304);
}

bool isGetOrHead(const http::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// Evaluates the conditional headers. Returns true when the answer (304 or 412) is written;
// otherwise `range` receives the Range header to honour ("" for the whole content).
bool checkPreconditions(http::ResponseWriter& w, const http::Request& r, std::time_t modified, std::string& range) {
  const http::Headers& h = r.headers;
  // If-Match, else If-Unmodified-Since.
  std::optional<bool> proceed;
  if (h.has("If-Match")) {
    proceed = CommaListHas(h.get("If-Match"), "*");
  } else if (h.has("If-Unmodified-Since") && modified > 0) {
    if (auto t = ParseHttpDate(h.get("If-Unmodified-Since"))) proceed = modified <= *t;
  }
  if (proceed == false) {
    w.writeHeader(412);
    return true;
  }
  if (h.has("If-None-Match")) {
    if (CommaListHas(h.get("If-None-Match"), "*")) {
      if (isGetOrHead(r)) writeNotModified(w);
      else w.writeHeader(412);
      return true;
    }
  } else if (isGetOrHead(r) && h.has("If-Modified-Since") && modified > 0) {
    auto t = ParseHttpDate(h.get("If-Modified-Since"));
    if (t && modified <= *t) {
      writeNotModified(w);
      return true;
    }
  }
  range = h.get("Range");
  if (!range.empty() && isGetOrHead(r) && h.has("If-Range")) {
    // The range holds only while the content is the one the client has.
    std::string ir = h.get("If-Range");
    auto t = ParseHttpDate(ir);
    if (!t || modified <= 0 || modified != *t) range.clear();
  }
  return false;
}

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

enum class RangeError { kNone, kInvalid, kNoOverlap };

bool parseNumber(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// Parses "bytes=a-b, c-, -n" against a content of `size` bytes, as RFC 7233 describes.
RangeError parseRange(std::string_view header, uint64_t size, std::vector<ByteRange>& out) {
  out.clear();
  if (header.empty()) return RangeError::kNone;
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return RangeError::kInvalid;
  header.remove_prefix(kUnit.size());
  bool noOverlap = false;
  while (true) {
    size_t comma = header.find(',');
    std::string_view spec = TrimBlanks(header.substr(0, comma));
    if (!spec.empty()) {
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeError::kInvalid;
      std::string_view first = TrimBlanks(spec.substr(0, dash)), last = TrimBlanks(spec.substr(dash + 1));
      ByteRange br;
      if (first.empty()) {
        // "-n": the last n bytes.
        uint64_t n = 0;
        if (!parseNumber(last, n)) return RangeError::kInvalid;
        if (n == 0 || size == 0) {
          noOverlap = true;
        } else {
          n = std::min(n, size);
          br.start = size - n;
          br.length = n;
          out.push_back(br);
        }
      } else {
        uint64_t a = 0;
        if (!parseNumber(first, a)) return RangeError::kInvalid;
        if (a >= size) {
          noOverlap = true;
        } else {
          uint64_t b = size - 1;
          if (!last.empty()) {
            if (!parseNumber(last, b) || b < a) return RangeError::kInvalid;
            b = std::min(b, size - 1);
          }
          br.start = a;
          br.length = b - a + 1;
          out.push_back(br);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (noOverlap && out.empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

// Sends `length` bytes from `offset` in pieces; stops when the client is gone.
void sendPieces(http::ResponseWriter& w, const ReadAt& read, uint64_t offset, uint64_t length) {
  std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(length, kPieceSize)));
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, buf.size()));
    long got = read(offset, buf.data(), want);
    if (got <= 0) {
      // The headers (with the length) are out; closing is the only honest way to stop.
      w.abort();
      return;
    }
    if (!w.write(std::string_view(buf.data(), static_cast<size_t>(got)))) return;
    offset += static_cast<uint64_t>(got);
    length -= static_cast<uint64_t>(got);
  }
}

// Answers with the content of one file: type, conditional requests, a single range.
void serveContent(http::ResponseWriter& w, const http::Request& r, std::string_view name, const Node& node) {
  if (node.modified > 0) w.header().set("Last-Modified", HttpDate(node.modified));
  std::string rangeHeader;
  if (checkPreconditions(w, r, node.modified, rangeHeader)) return;
  if (!w.header().has("Content-Type")) {
    std::string type(typeByExtension(name));
    if (type.empty()) {
      char head[kSniffLength];
      long n = node.read(0, head, static_cast<size_t>(std::min<uint64_t>(node.size, kSniffLength)));
      type = http::DetectContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
    }
    w.header().set("Content-Type", type);
  }
  int status = 200;
  uint64_t offset = 0, length = node.size;
  std::vector<ByteRange> ranges;
  switch (parseRange(rangeHeader, node.size, ranges)) {
    case RangeError::kNone:
      break;
    case RangeError::kNoOverlap:
      if (node.size == 0) break;  // an empty file answers 200 to any range
      w.header().set("Content-Range", Sprintf("bytes */%llu", static_cast<unsigned long long>(node.size)));
      http::Error(w, "invalid range: failed to overlap", 416);
      return;
    case RangeError::kInvalid:
      http::Error(w, "invalid range", 416);
      return;
  }
  // Several ranges get the whole content: simpler than multipart answers and still correct.
  if (ranges.size() == 1) {
    status = 206;
    offset = ranges[0].start;
    length = ranges[0].length;
    w.header().set("Content-Range", Sprintf("bytes %llu-%llu/%llu", static_cast<unsigned long long>(offset),
                                            static_cast<unsigned long long>(offset + length - 1),
                                            static_cast<unsigned long long>(node.size)));
  }
  w.header().set("Accept-Ranges", "bytes");
  w.header().set("Content-Length", std::to_string(length));
  w.writeHeader(status);
  if (r.method != "HEAD") sendPieces(w, node.read, offset, length);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void listFolder(http::ResponseWriter& w, const http::Request& r, const Tree& tree, const std::string& name,
                std::time_t modified) {
  auto items = tree.list(name);
  if (!items) {
    Logf("http: error reading directory: %s", name.c_str());
    http::Error(w, "Error reading directory", 500);
    return;
  }
  if (modified > 0) w.header().set("Last-Modified", HttpDate(modified));
  std::string unusedRange;
  if (checkPreconditions(w, r, modified, unusedRange)) return;
  std::sort(items->begin(), items->end(), [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
  std::string page = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const DirItem& item : *items) {
    std::string shown = item.name + (item.dir ? "/" : "");
    // The href is a relative reference: escape everything that could end or redirect it.
    page += "<a href=\"" + htmlEscape(http::PercentEncode(item.name) + (item.dir ? "/" : "")) + "\">" +
            htmlEscape(shown) + "</a>\n";
  }
  page += "</pre>\n";
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  if (r.method != "HEAD") w.write(page);
}

// The common path of both folder servers. `upath` is the request path with the prefix removed.
void serveTree(http::ResponseWriter& w, const http::Request& r, const Tree& tree, std::string_view upath) {
  // As with the platform's file service, the method is not examined: anything but HEAD gets the body.
  // Redirect decisions look at the full request path: it ends as the stripped one does, and
  // relative Locations then resolve against what the client asked for.
  const std::string& url = r.path;
  if (url.ends_with("/index.html")) return localRedirect(w, r, "./");
  if (upath.find('\0') != std::string_view::npos) return notFound(w);
  std::string name = cleanName(upath);
  Result<Node> opened = tree.open(name);
  if (!opened.ok()) return failWith(w, opened.error());
  const Node& node = *opened;
  if (node.dir && !url.ends_with('/')) return localRedirect(w, r, baseName(url) + "/");
  if (!node.dir && url.ends_with('/')) return localRedirect(w, r, "../" + baseName(url));
  if (!node.dir) return serveContent(w, r, name, node);
  std::string index = (name == "/" ? "" : name) + "/index.html";
  if (Result<Node> opened = tree.open(index); opened.ok() && !opened->dir) return serveContent(w, r, index, *opened);
  listFolder(w, r, tree, name, node.modified);
}

// The part of the path after `prefix`, always beginning with "/"; nullopt when the path does not
// begin with the prefix as whole segments.
std::optional<std::string> stripPath(const std::string& path, const std::string& prefix) {
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string rest = path.substr(prefix.size());
  if (!prefix.empty() && prefix.back() != '/' && !rest.empty() && rest.front() != '/') return std::nullopt;
  if (rest.empty() || rest.front() != '/') rest.insert(rest.begin(), '/');
  return rest;
}

std::time_t fileTime(const fs::path& p) {
  std::error_code ec;
  auto ft = fs::last_write_time(p, ec);
  if (ec) return 0;
  auto sys = std::chrono::file_clock::to_sys(ft);
  return std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
}

// Opens a regular file for reading in pieces, or a folder; errors are missing, denied or failed.
Result<Node> openRegularFile(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::status(p, ec);
  if (ec || !fs::exists(st))
    return ec == std::errc::permission_denied ? Error{"permission denied", ErrorKind::kDenied} : missing();
  Node out;
  if (fs::is_directory(st)) {
    out.dir = true;
    out.modified = fileTime(p);
    return out;
  }
  // Anything else than a plain file (a FIFO, a device) could block or never end.
  if (!fs::is_regular_file(st)) return missing();
  auto in = std::make_shared<std::ifstream>(p, std::ios::binary);
  if (!in->is_open()) return errno == EACCES ? Error{"permission denied", ErrorKind::kDenied} : Error{"cannot open"};
  uint64_t size = fs::file_size(p, ec);
  if (ec) return Error{ec.message()};
  out.size = size;
  out.modified = fileTime(p);
  out.read = [in](uint64_t offset, char* buf, size_t n) -> long {
    in->clear();
    in->seekg(static_cast<std::streamoff>(offset));
    in->read(buf, static_cast<std::streamsize>(n));
    std::streamsize got = in->gcount();
    return got > 0 ? static_cast<long>(got) : (n == 0 ? 0 : -1);
  };
  return out;
}

// A folder on disk. Names are resolved with symbolic links followed and must stay inside the
// root as it resolves now (the root may be created or replaced while the program runs).
class DiskTree : public Tree {
 public:
  explicit DiskTree(fs::path root) : root_(std::move(root)) {}

  Result<Node> open(const std::string& name) const override {
    auto full = resolve(name);
    if (!full) return missing();
    return openRegularFile(*full);
  }

  std::optional<std::vector<DirItem>> list(const std::string& name) const override {
    auto full = resolve(name);
    if (!full) return std::nullopt;
    std::error_code ec;
    std::vector<DirItem> items;
    for (fs::directory_iterator it(*full, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code typeEc;
      items.push_back({it->path().filename().string(), it->is_directory(typeEc)});
    }
    if (ec) return std::nullopt;
    return items;
  }

 private:
  std::optional<fs::path> resolve(const std::string& name) const {
    std::error_code ec;
    fs::path root = fs::canonical(root_, ec);
    if (ec) return std::nullopt;
    fs::path full = fs::canonical(root / fs::path(name).relative_path(), ec);
    if (ec) return std::nullopt;
    auto [rootEnd, fullIt] = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
    if (rootEnd != root.end()) return std::nullopt;
    return full;
  }

  fs::path root_;
};

// A built-in archive; a folder is any name prefix that ends at a "/" of some file's name.
class ArchiveTree : public Tree {
 public:
  explicit ArchiveTree(const EmbeddedArchive& archive) : archive_(archive) {}

  Result<Node> open(const std::string& name) const override {
    Node out;
    out.modified = archive_.modified;
    std::string_view rel = std::string_view(name).substr(1);
    if (const EmbeddedFile* f = archive_.Find(rel)) {
      std::string_view data = f->data;
      out.size = data.size();
      out.read = [data](uint64_t offset, char* buf, size_t n) -> long {
        if (offset > data.size()) return -1;
        size_t got = std::min(n, data.size() - static_cast<size_t>(offset));
        std::memcpy(buf, data.data() + offset, got);
        return static_cast<long>(got);
      };
      return out;
    }
    std::string folder = rel.empty() ? "" : std::string(rel) + "/";
    for (const EmbeddedFile& f : archive_.files) {
      if (f.name.starts_with(folder)) {
        out.dir = true;
        return out;
      }
    }
    return missing();
  }

  std::optional<std::vector<DirItem>> list(const std::string& name) const override {
    std::string folder = name == "/" ? "" : name.substr(1) + "/";
    std::vector<DirItem> items;
    for (const EmbeddedFile& f : archive_.files) {
      if (!f.name.starts_with(folder)) continue;
      std::string_view rest = f.name.substr(folder.size());
      size_t slash = rest.find('/');
      DirItem item{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
      bool seen = std::any_of(items.begin(), items.end(), [&](const DirItem& i) { return i.name == item.name; });
      if (!seen && !item.name.empty()) items.push_back(std::move(item));
    }
    return items;
  }

 private:
  const EmbeddedArchive& archive_;
};

}  // namespace

http::Handler FileServer(std::filesystem::path root, std::string stripPrefix) {
  auto tree = std::make_shared<DiskTree>(std::move(root));
  return [tree, stripPrefix = std::move(stripPrefix)](http::ResponseWriter& w, http::Request& r) {
    auto upath = stripPath(r.path, stripPrefix);
    if (!upath) return notFound(w);
    serveTree(w, r, *tree, *upath);
  };
}

http::Handler EmbeddedFileServer(const EmbeddedArchive& archive, std::string stripPrefix) {
  auto tree = std::make_shared<ArchiveTree>(archive);
  return [tree, stripPrefix = std::move(stripPrefix)](http::ResponseWriter& w, http::Request& r) {
    auto upath = stripPath(r.path, stripPrefix);
    if (!upath) return notFound(w);
    serveTree(w, r, *tree, *upath);
  };
}

void ServeFile(http::ResponseWriter& w, const http::Request& r, const std::filesystem::path& file) {
  Result<Node> node = openRegularFile(file);
  if (node.ok() && node->dir) node = missing();
  if (!node.ok()) return failWith(w, node.error());
  serveContent(w, r, file.filename().string(), *node);
}

}  // namespace pv
