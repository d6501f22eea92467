// The small handlers that both programs carry: the greeting and the site icon.
#pragma once

#include <filesystem>

#include "common/http/http.h"

namespace pv {

// Answers 200 "Hello World!" (no line end) with the detected type "text/plain; charset=utf-8".
// Thread-safe.
void Index(http::ResponseWriter& w, http::Request& r);

// Returns a handler that serves `iconFile` with ServeFile (404 "404 page not found" when the
// file is missing). The path is taken as given, relative to the working folder at request time.
http::Handler FavIcon(std::filesystem::path iconFile);

}  // namespace pv
