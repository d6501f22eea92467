// Static file serving from a folder, from one file and from a built-in archive, with
// content types, conditional requests, single byte ranges and folder index pages or listings.
#pragma once

#include <filesystem>
#include <string>

#include "common/http/embedded_files.h"
#include "common/http/http.h"

namespace pv {

// Serves the files under `root` for GET and HEAD (other methods: 405). The request path with
// `stripPrefix` removed names the file ("/rest" -> "/rest/a.txt" serves root/a.txt); a path
// without that prefix gets 404. The name is cleaned and confined to `root`: ".." never climbs
// out and a symbolic link that leads outside `root` is answered 404. A folder is served by its
// "index.html" or else a listing; ".../index.html" redirects to "./" and a folder named without
// a trailing "/" redirects to "name/". Missing files: 404 "404 page not found".
// Thread-safe.
http::Handler FileServer(std::filesystem::path root, std::string stripPrefix);

// Serves one regular file: Content-Type by extension or else by content, Last-Modified,
// If-Modified-Since (304) and the other date preconditions, a single Range (206, or 416 when
// unsatisfiable; several ranges get the whole file, 200). Anything but a readable regular file
// gives 404 "404 page not found". The file is sent in pieces. Thread-safe.
void ServeFile(http::ResponseWriter& w, const http::Request& r, const std::filesystem::path& file);

// Serves `archive` as FileServer serves a folder; the archive's folders are the name prefixes
// of its files. `archive` must outlive the handler. Thread-safe.
http::Handler EmbeddedFileServer(const EmbeddedArchive& archive, std::string stripPrefix);

}  // namespace pv
