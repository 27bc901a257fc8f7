/*
 * Unit tests for the URL helpers and for router template matching. Each test calls one free
 * function or static method and checks its output against literal expectations. Path cleaning and
 * escaping are checked, as are request-target parsing into a Request, query parsing into
 * FormValues, and templates that bind Request vars.
 */
#include <gtest/gtest.h>

#include "http/router.hpp"
#include "http/url.hpp"

namespace upload::http {
namespace {

TEST(CleanPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"//checkJob/a/b/c", "/checkJob/a/b/c"},
      {"/putObject/p/./c/1/2", "/putObject/p/c/1/2"},
      {"/a/b/../c", "/a/c"},
      {"/../..", "/"},
      {"/../a", "/a"},
      {"/a/b/", "/a/b/"},
      {"/a//", "/a/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/putImage//x.jpg", "/putImage/x.jpg"},
      {"/a/.../b", "/a/.../b"},
  };
  for (auto [in, want] : cases) {
    EXPECT_EQ(CleanPath(in), want) << in;
    // IsCleanPath is checked against CleanPath itself: a path counts as clean exactly when
    // cleaning leaves it unchanged. So "/a/b/" is clean, while "//checkJob/a/b/c" is not.
    EXPECT_EQ(IsCleanPath(in), std::string(in) == want) << in;
  }
}

TEST(EscapePath, KeepsPathCharactersEscapesRest) {
  EXPECT_EQ(EscapePath("/a b/c?d#e%f"), "/a%20b/c%3Fd%23e%25f");
  EXPECT_EQ(EscapePath("/A-z_0.9~$&+,:;=@"), "/A-z_0.9~$&+,:;=@");
  EXPECT_EQ(EscapePath("/\xe6\x89\xa7"), "/%E6%89%A7");
}

TEST(ParseTarget, FormsAndErrors) {
  Request r;
  // The path is percent-decoded, so "%20" becomes a space, while raw_query keeps "x=1&y" exactly
  // as sent.
  ASSERT_TRUE(ParseTarget("/putImage/p/a%20b.jpg?x=1&y", r));
  EXPECT_EQ(r.path, "/putImage/p/a b.jpg");
  EXPECT_EQ(r.raw_query, "x=1&y");
  EXPECT_TRUE(r.has_query);
  // An absolute-form target is accepted with its scheme and authority dropped, and "%2F" decodes
  // to a slash. The same Request is reused, so has_query going false shows that the second call
  // overwrites the first call's state.
  ASSERT_TRUE(ParseTarget("http://host:8080/a%2Fb", r));
  EXPECT_EQ(r.path, "/a/b");
  EXPECT_FALSE(r.has_query);
  for (const char* bad : {"/a%zz", "/a%2", "nohost", ""}) EXPECT_FALSE(ParseTarget(bad, r)) << bad;
}

TEST(ParseQuery, PairsDecodingAndErrors) {
  FormValues v;
  // The call is expected to fail and still keep the good pairs. Repeated "a" values are kept in
  // order, "+" becomes a space, an empty segment is skipped, and a bare "c" maps to "". The "%zz"
  // and ";" pairs are dropped.
  EXPECT_FALSE(ParseQuery("a=1&b=x+y%21&a=2&&c&bad=%zz&s=1;2", v));
  EXPECT_EQ(v["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v["b"], (std::vector<std::string>{"x y!"}));
  EXPECT_EQ(v["c"], (std::vector<std::string>{""}));
  EXPECT_EQ(v.count("bad"), 0u);
  EXPECT_EQ(v.count("s"), 0u);
}

TEST(RouterMatch, Templates) {
  Request r;
  EXPECT_TRUE(Router::Match("/putObject/{productId}/{channel}/{curMs}/{curDur}", "/putObject/p/c/1/2", &r.vars));
  EXPECT_EQ(r.Var("productId"), "p");
  EXPECT_EQ(r.Var("curDur"), "2");
  EXPECT_EQ(r.Var("name"), "");
  // Matching is exact per segment: a trailing slash, an extra or empty segment, or a case
  // difference in a literal all fail. nullptr is passed where no vars are needed.
  EXPECT_FALSE(Router::Match("/upload-file", "/upload-file/", nullptr));
  EXPECT_FALSE(Router::Match("/putImage/{productId}/{name}", "/putImage/p/a/b.jpg", nullptr));
  EXPECT_FALSE(Router::Match("/putImage/{productId}/{name}", "/putImage/p/", nullptr));
  EXPECT_FALSE(Router::Match("/putObject/{a}", "/PutObject/x", nullptr));
}

}  // namespace
}  // namespace upload::http
