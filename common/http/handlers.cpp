// The greeting and site-icon handlers shared by both programs.
#include "common/http/handlers.h"

#include <string_view>
#include <utility>

#include "common/http/static_files.h"

namespace pv {

// Index sends a fixed greeting but keeps a Content-Type set before it ran, while FavIcon returns a
// handler that owns its copy of the path and looks the file up at each request.
void Index(http::ResponseWriter& w, http::Request&) {
  constexpr std::string_view kGreeting = "Hello World!";
  if (!w.header().has("Content-Type")) w.header().set("Content-Type", http::DetectContentType(kGreeting));
  w.writeHeader(200);
  w.write(kGreeting);
}

http::Handler FavIcon(std::filesystem::path iconFile) {
  return [iconFile = std::move(iconFile)](http::ResponseWriter& w, http::Request& r) { ServeFile(w, r, iconFile); };
}

}  // namespace pv
