#include "transfer/XmlReader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using transfer::XmlDocument;
using transfer::XmlFault;

TEST(XmlReaderTest, ReadsElementsAttributesAndText) {
  const std::string text =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!-- made by a packager -->\n"
      "<?stylesheet href=\"x\"?>\n"
      "<mpd:MPD xmlns:mpd=\"urn:x\" a = 'single \"quoted\"' b=\"double 'quoted'\" c=\"x&#10;y\tz\">\n"
      "  <First n=\"1\"/>\n"
      "  <Text>a &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos; &#233;&#x20AC;&#x1F600;&#0000000000065;<![CDATA[<not & markup>]]>"
      "<!-- gone --><?pi also gone?>e</Text>\n"
      "  <First n=\"2\"><Inner/></First>\n"
      "</mpd:MPD>\n"
      "<!-- after -->\n";
  XmlDocument document;
  const transfer::XmlRead read = document.Read(text);
  ASSERT_EQ(read.fault, XmlFault::None) << read.detail;
  const transfer::XmlElement root = document.Root();
  EXPECT_EQ(root.Name(), "MPD");
  EXPECT_EQ(root.Attribute("a"), "single \"quoted\"");
  EXPECT_EQ(root.Attribute("b"), "double 'quoted'");
  // Blanks written in a value become spaces; one written as a reference stays.
  EXPECT_EQ(root.Attribute("c"), "x\ny z");
  EXPECT_EQ(root.Attribute("xmlns:mpd"), "urn:x");
  EXPECT_FALSE(root.Attribute("mpd"));

  const auto text1 = root.Child("Text");
  ASSERT_TRUE(text1);
  EXPECT_EQ(text1->Text(), "a <b> & \"c\" 'd' \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" "A<not & markup>e");

  const auto first = root.Child("First");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Attribute("n"), "1");
  EXPECT_FALSE(first->Child("Inner"));
  const auto second = first->Next("First");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Attribute("n"), "2");
  EXPECT_TRUE(second->Child("Inner"));
  EXPECT_FALSE(second->Next("First"));
  EXPECT_EQ(document.Find("Inner"), second->Child("Inner"));
  EXPECT_FALSE(document.Find("Missing"));
}

TEST(XmlReaderTest, RefusesWhatIsNotWellFormedOrNotTaken) {
  const struct {
    const char* name;
    std::string text;
    XmlFault fault;
  } cases[] = {
      {"empty", "", XmlFault::Malformed},
      {"only a declaration", "<?xml version=\"1.0\"?>", XmlFault::Malformed},
      {"text before the root", "x<a/>", XmlFault::Malformed},
      {"unclosed", "<a><b></b>", XmlFault::Malformed},
      {"wrong end tag", "<a><b></a></b>", XmlFault::Malformed},
      {"end tag of a prefix", "<p:a></a>", XmlFault::Malformed},
      {"stray end tag", "<a/></a>", XmlFault::Malformed},
      {"two roots", "<a/><b/>", XmlFault::Malformed},
      {"text after the root", "<a/>x", XmlFault::Malformed},
      {"unknown entity", "<a>&nbsp;</a>", XmlFault::Malformed},
      {"bare ampersand", "<a>fish & chips</a>", XmlFault::Malformed},
      {"reference to NUL", "<a>&#0;</a>", XmlFault::Malformed},
      {"reference to a surrogate", "<a>&#xD800;</a>", XmlFault::Malformed},
      {"reference past Unicode", "<a>&#x110000;</a>", XmlFault::Malformed},
      {"reference of no digits", "<a>&#x;</a>", XmlFault::Malformed},
      {"attribute twice", "<a x=\"1\" x=\"2\"/>", XmlFault::Malformed},
      {"unquoted attribute", "<a x=1/>", XmlFault::Malformed},
      {"attribute without blank", "<a x=\"1\"y=\"2\"/>", XmlFault::Malformed},
      {"'<' in an attribute", "<a x=\"<\"/>", XmlFault::Malformed},
      {"unterminated attribute", "<a x=\"1/>", XmlFault::Malformed},
      {"unterminated comment", "<a><!-- </a>", XmlFault::Malformed},
      {"unterminated CDATA", "<a><![CDATA[ </a>", XmlFault::Malformed},
      {"unterminated instruction", "<?xml version=\"1.0\"", XmlFault::Malformed},
      {"bare '<' in text", "<a>1 < 2</a>", XmlFault::Malformed},
      {"DOCTYPE", "<!DOCTYPE a><a/>", XmlFault::Unsupported},
      {"DOCTYPE inside", "<a><!DOCTYPE a></a>", XmlFault::Unsupported},
      {"entity expansion",
       "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
       "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">]><a>&lol2;</a>",
       XmlFault::Unsupported},
      {"too many attributes", [] {
         std::string s = "<a";
         for (std::size_t i = 0; i <= transfer::kMaxXmlAttributes; ++i) s += " a" + std::to_string(i) + "=\"\"";
         return s + "/>";
       }(),
       XmlFault::TooLarge},
      {"too large", std::string(transfer::kMaxXmlBytes - 3, ' ') + "<a/>", XmlFault::TooLarge},
  };
  for (const auto& c : cases) {
    XmlDocument document;
    EXPECT_EQ(document.Read(c.text).fault, c.fault) << c.name;
  }
}

TEST(XmlReaderTest, BoundsDepthAndElementCountExactly) {
  std::string deep;
  for (std::size_t i = 0; i < transfer::kMaxXmlDepth; ++i) deep += "<a>";
  for (std::size_t i = 0; i < transfer::kMaxXmlDepth; ++i) deep += "</a>";
  XmlDocument document;
  EXPECT_EQ(document.Read(deep).fault, XmlFault::None);
  EXPECT_EQ(document.Read("<a>" + deep + "</a>").fault, XmlFault::TooLarge);

  std::string many = "<a>";
  for (std::size_t i = 1; i < transfer::kMaxXmlElements; ++i) many += "<b/>";
  many += "</a>";
  EXPECT_EQ(document.Read(many).fault, XmlFault::None);
  many.insert(3, "<b/>");
  const transfer::XmlRead over = document.Read(many);
  EXPECT_EQ(over.fault, XmlFault::TooLarge) << over.detail;
}

// A failed read leaves nothing; a read after it holds only its own elements.
TEST(XmlReaderTest, ReadingAgainReplacesTheDocument) {
  XmlDocument document;
  ASSERT_EQ(document.Read("<a><old/></a>").fault, XmlFault::None);
  ASSERT_EQ(document.Read("<a><b/>").fault, XmlFault::Malformed);
  EXPECT_FALSE(document.Find("b"));  // nothing of a document that failed
  ASSERT_EQ(document.Read("<c><new x=\"1\"/></c>").fault, XmlFault::None);
  EXPECT_EQ(document.Root().Name(), "c");
  EXPECT_FALSE(document.Find("old"));
  EXPECT_EQ(document.Root().Child("new")->Attribute("x"), "1");
}

}  // namespace
