#include "transfer/UrlJoin.h"

#include <gtest/gtest.h>

namespace {

// The examples of RFC 3986, section 5.4, against its base, and what a
// manifest may hold beyond them.
TEST(ResolveUrlTest, ResolvesReferencesAsBrowsersDo) {
  const char* base = "http://a/b/c/d;p?q";
  const struct {
    const char* reference;
    const char* resolved;
  } cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"g#s", "http://a/b/c/g"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"HTTPS://cdn.example/seg-1.ts?sig=a%2Fb", "HTTPS://cdn.example/seg-1.ts?sig=a%2Fb"},
      {"https://cdn.example", "https://cdn.example"},
      {"seg:1.ts", ""},  // a scheme, not a path: refused, as browsers would not fetch it
      {"./seg:1.ts", "http://a/b/c/seg:1.ts"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transfer::ResolveUrl(base, c.reference), c.resolved) << c.reference;
  }
}

TEST(ResolveUrlTest, GivesNothingButHttpAddresses) {
  const struct {
    const char* base;
    const char* reference;
  } refused[] = {
      {"http://a/b", "file:///etc/passwd"},
      {"http://a/b", "data:text/plain,x"},
      {"http://a/b", "ftp://a/b"},
      {"http://a/b", "skd://key-id"},
      {"http://a/b", "javascript:alert(1)"},
      {"http://a/b", "seg 1.ts"},
      {"http://a/b", "seg\n1.ts"},
      {"http://a/b", "seg\x7f.ts"},
      {"http://a/b", "http://"},
      {"http://a/b", "http:seg.ts"},  // no authority after all
      {"file:///m.m3u8", "seg.ts"},
      {"/m.m3u8", "seg.ts"},
      {"", "http://a/b"},
      {"http:///m.m3u8", "seg.ts"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(transfer::ResolveUrl(c.base, c.reference), "") << c.base << " + " << c.reference;
  }
  EXPECT_TRUE(transfer::IsHttpUrl("https://cdn.example:8443/a"));
  EXPECT_FALSE(transfer::IsHttpUrl("https:/cdn.example/a"));
  EXPECT_FALSE(transfer::IsHttpUrl("mailto:a@b"));
}

}  // namespace
