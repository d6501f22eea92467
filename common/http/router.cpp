// Request routing with strict slashes: routes tried in order,
// clean-path and trailing-slash redirects, 405 for a path matched only by other methods.
#include "common/http/router.h"

#include <string_view>
#include <utility>

#include "common/http/paths.h"
#include "common/http/request_logger.h"

namespace pv {
namespace {

// Splits "/a/b/" into {"a", "b"}; empty pieces are kept ("/a//b" -> {"a", "", "b"}).
std::vector<std::string> splitSegments(std::string_view path, bool* trailingSlash) {
  *trailingSlash = path.size() > 1 && path.back() == '/';
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Tests for empty again because "/" has just lost its one character; it yields no segments.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> out;
  if (path.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    // On the last piece `slash` is npos, and the huge count that results is cut by substr to the
    // rest of the path.
    out.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// A 301 to `loc`. No note body: clients follow the Location alone.
void redirect(http::ResponseWriter& w, const std::string& loc) {
  w.header().set("Location", loc);
  w.writeHeader(301);
}

}  // namespace

void Router::Handle(std::string name, std::string method, std::string pattern, http::Handler h) {
  Entry e;
  e.name = std::move(name);
  e.method = std::move(method);
  e.segments = splitSegments(pattern, &e.trailingSlash);
  e.handler = std::move(h);
  entries_.push_back(std::move(e));
}

void Router::HandlePrefix(std::string prefix, http::Handler h) {
  Entry e;
  e.prefix = std::move(prefix);
  e.isPrefix = true;
  e.handler = std::move(h);
  entries_.push_back(std::move(e));
}

void Router::Serve(http::ResponseWriter& w, http::Request& r) const {
  std::string clean = CleanPath(r.path);
  // Comes before any matching, so "/rest/../x" is redirected before a "/rest/" prefix route could
  // take it, and handlers see clean paths only.
  if (clean != r.path) {
    redirect(w, RedirectLocation(clean, r));
    return;
  }
  bool pathSlash = false;
  std::vector<std::string> segs = splitSegments(r.path, &pathSlash);
  bool methodMismatch = false;
  for (const Entry& e : entries_) {
    if (e.isPrefix) {
      // A plain text comparison: the prefix "/x/" takes "/x/y" but not "/x", while a prefix "/x"
      // would also take "/xy".
      if (r.path.starts_with(e.prefix)) {
        e.handler(w, r);
        return;
      }
      continue;
    }
    if (e.segments.size() != segs.size()) continue;
    // Fresh for each route, so values captured by a route that then fails to match never reach
    // r.vars.
    std::map<std::string, std::string> vars;
    bool match = true;
    for (size_t i = 0; i < segs.size() && match; ++i) {
      const std::string& p = e.segments[i];
      if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
        if (segs[i].empty()) match = false;
        else vars[p.substr(1, p.size() - 2)] = segs[i];
      } else if (p != segs[i]) {
        match = false;
      }
    }
    if (!match) continue;
    if (e.method != r.method) {
      // Only noted, since a later route may still accept the method; the 405 is sent once the
      // whole table has been tried.
      methodMismatch = true;
      continue;
    }
    // The redirect ends the search: with "/a" added before "/a/" for one method, a request for
    // "/a/" goes to "/a" and never reaches the later route.
    if (e.trailingSlash != pathSlash) {
      std::string target = r.path;
      // pathSlash implies more than one character, so the target can't become empty.
      if (pathSlash) target.pop_back();
      else target.push_back('/');
      redirect(w, RedirectLocation(target, r));
      return;
    }
    for (auto& [k, v] : vars) r.vars[k] = std::move(v);
    e.handler(w, r);
    return;
  }
  if (methodMismatch) {
    w.writeHeader(405);
    return;
  }
  if (notFound_) {
    notFound_(w, r);
    return;
  }
  http::Error(w, "404 page not found", 404);
}

void Router::HandleNotFound(http::Handler h) { notFound_ = std::move(h); }

http::Handler Router::AsHandler() const {
  // Yields null when no shared_ptr owns the router, where shared_from_this() would throw.
  std::shared_ptr<const Router> self = weak_from_this().lock();
  if (self) return [self](http::ResponseWriter& w, http::Request& r) { self->Serve(w, r); };
  return [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); };
}

std::shared_ptr<Router> BuildRouter(const Routes& routes, const RouteWrapper& wrap) {
  auto router = std::make_shared<Router>();
  for (const Route& row : routes) {
    // The logger sits inside `wrap`, so a request that the wrapper answers without calling the
    // handler leaves no log line, and the logged time excludes the wrapper's own work.
    http::Handler h = Logger(row.HandlerFunc, row.Name);
    if (wrap) h = wrap(row, std::move(h));
    router->Handle(row.Name, row.Method, row.Pattern, std::move(h));
  }
  return router;
}

}  // namespace pv
