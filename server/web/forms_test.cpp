// Form fields of requests and the body limit.
#include "server/web/forms.h"

#include <gtest/gtest.h>

namespace pv::server {
namespace {

// Feeds hand-built requests to the form reader and checks precedence, content type and size limit.
// The helper builds a POST whose body reader cuts the text at the limit it is given and reports
// whether more was there, so the limit is tested without a connection.
http::Request formRequest(std::string body, std::string query = "") {
  http::Request r;
  r.method = "POST";
  r.rawQuery = std::move(query);
  r.headers.set("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
  r.bodyReader = [body = std::move(body)](std::size_t limit) -> Result<http::Body> {
    return http::Body{body.substr(0, limit), body.size() > limit};
  };
  return r;
}

TEST(Forms, BodyFieldsComeFirstThenTheQuery) {
  http::Request r = formRequest("username=ad%20min&password=a+b%26c&username=second", "username=q&extra=1");
  auto form = ReadForm(r);
  ASSERT_TRUE(form.ok());
  EXPECT_EQ(form->Get("username"), "ad min");
  EXPECT_EQ(form->Get("password"), "a b&c");
  EXPECT_EQ(form->Get("extra"), "1");
  EXPECT_EQ(form->Get("missing"), "");
}

TEST(Forms, OtherContentTypesAreNotReadAsForms) {
  http::Request r = formRequest("username=x", "username=fromquery");
  // Replaces the form type set by the helper, so the body's "x" is ignored and the query supplies
  // the name.
  r.headers.set("Content-Type", "application/json");
  EXPECT_EQ(ReadForm(r)->Get("username"), "fromquery");
}

TEST(Forms, BodyOverOneMebibyteGets413) {
  http::Request r = formRequest("a=" + std::string(kMaxFormBytes, 'x'));
  http::ResponseRecorder w;
  Form form;
  EXPECT_FALSE(ReadFormOrAnswer(w, r, form));
  EXPECT_EQ(w.status, 413);
  // The limit counts the whole body: "a=" takes two bytes, so this one is exactly at the limit and
  // the one above is two over.
  http::Request fits = formRequest("a=" + std::string(kMaxFormBytes - 2, 'x'));
  http::ResponseRecorder w2;
  EXPECT_TRUE(ReadFormOrAnswer(w2, fits, form));
  EXPECT_EQ(form.Get("a").size(), kMaxFormBytes - 2);
}

}  // namespace
}  // namespace pv::server
