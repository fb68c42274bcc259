// The one rule for a path's file name and extension, over the edge cases the
// earlier copies of it disagreed on.
#include <gtest/gtest.h>

#include <string>

#include "platform/FileName.h"
#include "platform/Text.h"

namespace {

constexpr std::size_t kNone = std::u16string::npos;

struct Case {
  const char* name;
  const char16_t* path;
  std::size_t nameStart;
  std::size_t dot;
  const char16_t* stem;    // SplitExtension's first half
  const char16_t* suffix;  // and its second
};

const Case kCases[] = {
    {"PlainName", u"clip.flv", 0, 4, u"clip", u".flv"},
    {"InAFolder", u"/d/clip.flv", 3, 7, u"/d/clip", u".flv"},
    {"NoExtension", u"/d/clip", 3, kNone, u"/d/clip", u""},
    // The command line's copy cut at the last '.' of the whole path and made
    // "/a" of this.
    {"DotInAFolderOnly", u"/a.b/c", 5, kNone, u"/a.b/c", u""},
    {"DotInFolderAndName", u"/a.b/c.d", 5, 6, u"/a.b/c", u".d"},
    {"RelativeFolderWithDot", u"v1.2/clip", 5, kNone, u"v1.2/clip", u""},
    {"DotFile", u".mp4", 0, 0, u"", u".mp4"},
    {"DotFileInAFolder", u"/home/u/.bashrc", 8, 8, u"/home/u/", u".bashrc"},
    {"TrailingSlash", u"/a.b/", 5, kNone, u"/a.b/", u""},
    {"MultipleDots", u"archive.tar.gz", 0, 11, u"archive.tar", u".gz"},
    {"EndsInDot", u"/d/clip.", 3, 7, u"/d/clip", u"."},
    {"Empty", u"", 0, kNone, u"", u""},
    {"Root", u"/", 1, kNone, u"/", u""},
    {"NonAscii", u"/Fotos.2024/M\u00FCsli \u20AC.mp3", 12, 19, u"/Fotos.2024/M\u00FCsli \u20AC", u".mp3"},
    {"SurrogatePair", u"/d/\U0001F600.txt", 3, 5, u"/d/\U0001F600", u".txt"},
};

class FileNameTest : public ::testing::TestWithParam<Case> {};

TEST_P(FileNameTest, TakesThePathApart) {
  const Case& c = GetParam();
  const std::u16string path = c.path;
  EXPECT_EQ(platform::FileNameStart(path), c.nameStart);
  EXPECT_EQ(platform::ExtensionDot(path), c.dot);
  const auto [stem, suffix] = platform::SplitExtension(path);
  EXPECT_EQ(stem, c.stem);
  EXPECT_EQ(suffix, c.suffix);
  // The UTF-8 form finds the same file name.
  const std::string utf8 = platform::ToUtf8(path);
  EXPECT_EQ(utf8.substr(platform::FileNameStart(utf8)), platform::ToUtf8(path.substr(c.nameStart)));
}

INSTANTIATE_TEST_SUITE_P(Cases, FileNameTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
