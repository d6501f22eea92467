// The router with a file server under "/rest/" over any request target: no answer carries a
// byte from outside the served folder, and every redirect stays on this host.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/http/router.h"
#include "common/http/static_files.h"
#include "common/testing/temp_folder.h"
#include "fuzz/fuzz.h"

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kOutside = "OUTSIDE-THE-ROOT-7f3a";

// Captures an answer.
class Capture : public pv::http::ResponseWriter {
 public:
  pv::http::Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  bool write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    return true;
  }
  void abort() override {}
  void extendWriteLimit(std::chrono::nanoseconds) override {}
  pv::http::Headers headers;
  int status = 0;
  std::string body;
};

// A folder with a secret beside the served folder "root" (a file, a folder and a link out).
struct Fixture {
  fs::path base, root;
  std::shared_ptr<pv::Router> router;
  Fixture() {
    base = pv::test::MakeTempFolder("pv-fuzz-files.");
    root = base / "root";
    fs::create_directories(root / "sub");
    std::ofstream(base / "secret.txt") << kOutside;
    std::ofstream(root / "hello.txt") << "hello";
    std::ofstream(root / "sub" / "index.html") << "<p>index</p>";
    fs::create_symlink(base / "secret.txt", root / "link.txt");
    router = std::make_shared<pv::Router>();
    router->Handle("Info", "GET", "/info", [](pv::http::ResponseWriter& w, pv::http::Request&) { w.write("info"); });
    router->Handle("Speed", "GET", "/rest/v1/speed/{Reference}",
                   [](pv::http::ResponseWriter& w, pv::http::Request&) { w.write("speed"); });
    router->HandlePrefix("/rest/", pv::FileServer(root, "/rest/"));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fx;
  std::string_view in = pv::fuzz::Text(data, size);
  pv::http::Request r;
  r.method = in.starts_with("P") ? "POST" : "GET";
  r.target = std::string(in);
  std::string_view pathPart = in;
  if (size_t q = pathPart.find('?'); q != std::string_view::npos) {
    r.rawQuery = std::string(pathPart.substr(q + 1));
    pathPart = pathPart.substr(0, q);
  }
  r.path = pv::http::PercentDecode(pathPart, false);
  Capture w;
  fx.router->Serve(w, r);
  pv::fuzz::Require(w.body.find(kOutside) == std::string::npos, "nothing from outside the root is served");
  std::string location = w.headers.get("Location");
  if (!location.empty()) {
    // An absolute path or a relative one ("sub/"), never a host ("//x", "/\\x") or a scheme ("x:").
    size_t colon = location.find(':'), slash = location.find('/');
    pv::fuzz::Require(!location.starts_with("//") && !location.starts_with("/\\") && !location.starts_with("\\") &&
                          (colon == std::string::npos || (slash != std::string::npos && slash < colon)),
                      "a redirect stays on this host");
  }
  return 0;
}
