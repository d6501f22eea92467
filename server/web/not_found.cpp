// The not-found page.
#include "server/web/not_found.h"

#include "server/web/page_steps.h"

namespace pv::server {

// Answers 404 as plain text or as a rendered page: a script address gets an error result without
// loading templates, so it shares the plain branch with a failed load, and neither reads the
// session.
void NotFoundPage(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  const bool script = r.path.starts_with("/rest/") || r.path == "/metrics";
  Result<PageTemplates> set = script ? Result<PageTemplates>(Error{"not a page"}) : LoadPageTemplates(Page::NotFound);
  if (!set.ok()) {
    http::Error(w, "404 page not found", 404);
    return;
  }
  const Session session = GetSession(ctx, r);
  PlainPagedata data{InitialPageInfo(Page::NotFound)};
  if (session.Bool("authenticated")) FillFromSession(data.Pageinfo, session);
  RenderPage(w, *set, data, 404);
}

}  // namespace pv::server
