// Request router: whole-path patterns with {name} variables, prefix routes, clean-path and
// trailing-slash redirects, 404 and 405 answers; and the builder that turns a route table into one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/http.h"
#include "common/http/paths.h"

namespace pv {

// One row of a route table. `Protected` is read by the program's access-control wrapper.
struct Route {
  std::string Name;
  std::string Method;
  std::string Pattern;
  http::Handler HandlerFunc;
  bool Protected = false;
};
using Routes = std::vector<Route>;

// Routes requests by method and decoded path. Build it at start-up, then share it read-only:
// Serve() is thread-safe as long as no route is added concurrently.
class Router : public std::enable_shared_from_this<Router> {
 public:
  // Adds a route matching `method` exactly and `pattern` as the whole path. A segment written
  // "{name}" matches one non-empty path segment and is handed to the handler as r.vars[name].
  // A request whose path differs from the pattern only by a trailing "/" is redirected (301).
  void Handle(std::string name, std::string method, std::string pattern, http::Handler h);

  // Adds a route for every method and every path that begins with `prefix` (no trailing-slash
  // redirect). Like every route it is tried after all routes added before it.
  void HandlePrefix(std::string prefix, http::Handler h);

  // Dispatches one request:
  //  - a path not in clean form ("//", "." or ".." segments) -> 301 to the cleaned path;
  //  - the first route matching method and path runs, with its variables in r.vars;
  //  - a route matching method and path except for a trailing "/" -> 301 adding or removing it;
  //  - some route matched the path but none the method -> 405, empty body;
  //  - otherwise the not-found handler, or 404 "404 page not found" when none is set.
  // Redirects keep the query; their Location is always a percent-encoded absolute path.
  void Serve(http::ResponseWriter& w, http::Request& r) const;

  // Answers the requests that no route matches (a program's own 404 page). Set at start-up.
  void HandleNotFound(http::Handler h);

  // A handler that calls Serve(). When the router is owned by a shared_ptr the handler holds a
  // reference to it; otherwise the caller must keep the router alive while the handler is used.
  http::Handler AsHandler() const;

 private:
  struct Entry {
    std::string name;
    std::string method;             // empty for prefix routes: any method
    std::vector<std::string> segments;  // pattern segments without the leading "/"
    bool trailingSlash = false;     // the pattern ends in "/"
    std::string prefix;             // set for prefix routes
    bool isPrefix = false;
    http::Handler handler;
  };
  std::vector<Entry> entries_;
  http::Handler notFound_;
};

// Wraps a row's logged handler in the program's access control (or returns it unchanged).
using RouteWrapper = std::function<http::Handler(const Route& row, http::Handler logged)>;

// Builds a router from a table in table order: each row's handler wrapped in Logger(row.Name),
// then passed to `wrap` (skipped when `wrap` is empty), then added with Handle(). Cannot fail.
std::shared_ptr<Router> BuildRouter(const Routes& routes, const RouteWrapper& wrap);

}  // namespace pv
