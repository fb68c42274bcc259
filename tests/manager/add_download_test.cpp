// The "New download" question, offscreen: what the clipboard fills in, what
// OK lets through, and the values it hands over. With -DVEXARO_PICTURE_DIR
// it also leaves a picture of itself there.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTest>

#include <iostream>
#include <string>

#include "manager/AddDownloadDialog.h"
#include "settings/Settings.h"
#include "support/ShippedTexts.h"
#include "support/TempFolder.h"

namespace {

using manager::AddDownloadDialog;
using manager::AddDownloadRequest;

// The digest as 64 hex digits. The checksum cases cut it to 63, lengthen it to 65, or put it
// behind sha1: and sha512:, whose digests have other lengths, so each of those must be refused.
const std::u16string kSha256 = u"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Each test builds its own dialog. The clipboard is emptied around every test because the dialog
// reads it when it is constructed.
class AddDownloadTest : public ::testing::Test {
 protected:
  // Clearing here keeps an address left on the system clipboard from filling the address field of
  // a test that sets nothing.
  void SetUp() override {
    settings::Settings::GetInstance();
    ASSERT_TRUE(testsupport::InstallShippedTexts());
    QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
  }

  // Cleared again so that a text a test put on the clipboard does not reach the next test in the
  // same process.
  void TearDown() override { QGuiApplication::clipboard()->clear(QClipboard::Clipboard); }

  // Looks a child up by object name. A missing child is reported as a failure naming it, and
  // nullptr comes back.
  template <typename Widget>
  static Widget* Child(const AddDownloadDialog& dialog, const char* name) {
    auto* widget = dialog.findChild<Widget*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }

  // Typed key by key; text beyond ASCII, which has no keys in QTest, is
  // pasted.
  static void Type(AddDownloadDialog& dialog, const char* field, const QString& text) {
    // The field is cleared first, so it ends up holding exactly `text`. An empty `text` counts as
    // ASCII, types nothing and leaves the field empty.
    QLineEdit* edit = Child<QLineEdit>(dialog, field);
    edit->clear();
    bool ascii = true;
    // One character at or above 0x80 sends the whole text through insert() instead of key clicks.
    for (const QChar c : text) ascii = ascii && c.unicode() < 0x80;
    if (ascii) {
      QTest::keyClicks(edit, text);
    } else {
      edit->insert(text);
    }
  }

  testsupport::TempDataHome home_;
};

// Each case pairs a clipboard text with the address the dialog should show. Only a single http or
// https address with a host is taken, after surrounding whitespace is trimmed. Text around it, a
// second address, another scheme, a missing host or a 9000-character path leaves the field empty.
// OK is enabled exactly when the field was filled.
TEST_F(AddDownloadTest, ClipboardFillsInOnlyASingleWebAddress) {
  const struct {
    QString clipboard;
    QString address;
  } cases[] = {
      {"https://example.org/files/big.iso", "https://example.org/files/big.iso"},
      {"  \thttp://example.org:8080/a%20b.zip?x=1#f \n", "http://example.org:8080/a%20b.zip?x=1#f"},
      {"HTTPS://EXAMPLE.ORG/X", "HTTPS://EXAMPLE.ORG/X"},
      {QString::fromUtf8("https://\u4F8B\u3048.jp/\u30D5\u30A1\u30A4\u30EB.zip"),
       QString::fromUtf8("https://\u4F8B\u3048.jp/\u30D5\u30A1\u30A4\u30EB.zip")},
      {"", ""},
      {"a shopping list", ""},
      {"see https://example.org/file.zip", ""},
      {"https://example.org/a.zip https://example.org/b.zip", ""},
      {"https://example.org/a.zip\nhttps://example.org/b.zip", ""},
      {"ftp://example.org/file.zip", ""},
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {"https://", ""},
      {"http:///path-without-host", ""},
      {"example.org/file.zip", ""},
      {"https://example.org/" + QString(9000, 'a'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clipboard.toStdString());
    // Set before the dialog is built, because the dialog takes the clipboard only at construction.
    QGuiApplication::clipboard()->setText(c.clipboard, QClipboard::Clipboard);
    AddDownloadDialog dialog;
    EXPECT_EQ(Child<QLineEdit>(dialog, "addressEdit")->text(), c.address);
    EXPECT_EQ(Child<QPushButton>(dialog, "okButton")->isEnabled(), !c.address.isEmpty());
    // The clipboard fills the address and nothing else.
    for (const char* other : {"checksumEdit", "cookieEdit", "refererEdit"}) {
      EXPECT_TRUE(Child<QLineEdit>(dialog, other)->text().isEmpty()) << other;
    }
  }
}

// Only the clipboard is read, never the selection. Platforms without a selection skip the test.
TEST_F(AddDownloadTest, MarkedTextIsNeverTaken) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard->supportsSelection()) GTEST_SKIP() << "this platform has no selection";
  clipboard->setText(QStringLiteral("https://example.org/marked.zip"), QClipboard::Selection);
  AddDownloadDialog dialog;
  EXPECT_TRUE(Child<QLineEdit>(dialog, "addressEdit")->text().isEmpty());
  // Emptied so that the selection does not outlive this test.
  clipboard->clear(QClipboard::Selection);
}

TEST_F(AddDownloadTest, OkFollowsTheAddressAsItIsTyped) {
  AddDownloadDialog dialog;
  dialog.show();
  QPushButton* ok = Child<QPushButton>(dialog, "okButton");
  EXPECT_FALSE(ok->isEnabled());
  const struct {
    const char* typed;
    bool enabled;
  } steps[] = {
      {"https://example.org/file.zip", true},
      {"https:/", false},
      {"http://127.0.0.1/x", true},
      {"mailto:someone@example.org", false},
      {"http://exa mple.org/x", false},
  };
  // Every step retypes the whole field, so OK reflects only that step's text. For example,
  // "https:/" has no host and greys OK out again.
  for (const auto& step : steps) {
    Type(dialog, "addressEdit", QString::fromUtf8(step.typed));
    EXPECT_EQ(ok->isEnabled(), step.enabled) << step.typed;
  }
  // Enter while OK is greyed out keeps the question open.
  QTest::keyClick(Child<QLineEdit>(dialog, "addressEdit"), Qt::Key_Return);
  EXPECT_TRUE(dialog.isVisible());
  // Return on a greyed-out OK neither closes the dialog nor accepts it.
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  // So does an accept() from elsewhere, and it says why.
  dialog.accept();
  EXPECT_TRUE(dialog.isVisible());
  // An accept() that bypasses the button is refused as well, and the message label is shown to say
  // why.
  EXPECT_FALSE(Child<QLabel>(dialog, "messageLabel")->isHidden());
}

TEST_F(AddDownloadTest, BadChecksumOrRefererKeepsTheQuestionOpen) {
  const struct {
    const char* field;
    QString text;
  } cases[] = {
      {"checksumEdit", "not a checksum"},
      {"checksumEdit", QString::fromStdU16String(kSha256).left(63)},
      {"checksumEdit", QString::fromStdU16String(kSha256) + "0"},
      {"checksumEdit", "sha1:" + QString::fromStdU16String(kSha256)},
      {"checksumEdit", "sha512:" + QString::fromStdU16String(kSha256)},
      {"checksumEdit", QString::fromStdU16String(kSha256).left(60) + "zzzz"},
      {"refererEdit", "ftp://example.org/list"},
      {"refererEdit", "the page I came from"},
  };
  // Each case uses a fresh dialog with a valid address and one bad field. The message stays hidden
  // until OK is pressed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    AddDownloadDialog dialog;
    dialog.show();
    Type(dialog, "addressEdit", "https://example.org/file.zip");
    Type(dialog, c.field, c.text);
    QLabel* message = Child<QLabel>(dialog, "messageLabel");
    EXPECT_TRUE(message->isHidden());
    Child<QPushButton>(dialog, "okButton")->click();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(message->isHidden());
    // A checksum complaint names MD5 and a referer complaint names http. That shows the message
    // speaks about the field that was wrong.
    EXPECT_TRUE(message->text().contains(std::string(c.field) == "checksumEdit" ? "MD5" : "http"))
        << message->text().toStdString();
    // A refused OK hands over nothing: the request equals a default-constructed one.
    EXPECT_EQ(dialog.Request(), AddDownloadRequest{});
    // Typing again takes the message away; a good value goes through.
    Type(dialog, c.field, std::string(c.field) == "checksumEdit" ? "sha256:" + QString::fromStdU16String(kSha256)
                                                                  : QString("https://example.org/list"));
    EXPECT_TRUE(message->isHidden());
    Child<QPushButton>(dialog, "okButton")->click();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
  }
}

// Values come out trimmed. A checksum gains a lowercase "name:" prefix: from "SHA-256:", from
// "md5=", or from the hex length alone, where 40 digits give sha1. The address and referer have
// their host turned into punycode and their path and query percent-encoded, with the scheme
// lowercased.
TEST_F(AddDownloadTest, HandsOverWhatWasEntered) {
  const std::u16string sha1 = u"a94a8fe5ccb19ba61c4c0873d391e987982fbbd3";
  const std::u16string md5 = u"098f6bcd4621d373cade4e832627b4f6";
  const struct {
    QString address, checksum, cookie, referer;
    AddDownloadRequest request;
  } cases[] = {
      {"https://example.org/a.iso", "", "", "", {u"https://example.org/a.iso", u"", u"", u""}},
      {"  http://example.org/b.zip  ", " SHA-256: " + QString::fromStdU16String(kSha256).toUpper() + " ",
       " session=abc; lang=en ", " https://example.org/list?page=2 ",
       {u"http://example.org/b.zip", u"sha256:" + kSha256, u"session=abc; lang=en", u"https://example.org/list?page=2"}},
      {"https://example.org/c", QString::fromStdU16String(sha1), "", "", {u"https://example.org/c", u"sha1:" + sha1, u"", u""}},
      {"https://example.org/d", "md5=" + QString::fromStdU16String(md5), "", "http://example.org/",
       {u"https://example.org/d", u"md5:" + md5, u"", u"http://example.org/"}},
      // Addresses as a person pastes them, handed over as libcurl takes them.
      {QString::fromUtf8("HTTPS://\u4F8B\u3048.JP/\u30D5\u30A1\u30A4\u30EB.zip?q=\u00FC&r=a|b"), "", "",
       QString::fromUtf8("https://\u00FCber.example/seite"),
       {u"https://xn--r8jz45g.jp/%E3%83%95%E3%82%A1%E3%82%A4%E3%83%AB.zip?q=%C3%BC&r=a%7Cb", u"", u"",
        u"https://xn--ber-goa.example/seite"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address.toStdString());
    AddDownloadDialog dialog;
    dialog.show();
    Type(dialog, "addressEdit", c.address);
    Type(dialog, "checksumEdit", c.checksum);
    Type(dialog, "cookieEdit", c.cookie);
    Type(dialog, "refererEdit", c.referer);
    // Enter in any field is OK.
    QTest::keyClick(Child<QLineEdit>(dialog, "refererEdit"), Qt::Key_Return);
    // ASSERT stops the case here, so Request() is never compared on a dialog that stayed open.
    ASSERT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.Request(), c.request);
  }
}

TEST_F(AddDownloadTest, SpeaksTheUsersLanguage) {
  // Installed again over SetUp's default texts, in German.
  ASSERT_TRUE(testsupport::InstallShippedTexts(u"de"));
  AddDownloadDialog dialog;
  EXPECT_EQ(dialog.windowTitle(), "Neuer Download");
  EXPECT_EQ(Child<QPushButton>(dialog, "cancelButton")->text(), "Abbrechen");
}

#ifdef VEXARO_PICTURE_DIR
TEST_F(AddDownloadTest, Picture) {
  // The clipboard supplies the address field shown in the picture.
  QGuiApplication::clipboard()->setText(QStringLiteral("https://downloads.example.org/releases/vexaro-2.4.1.tar.xz"));
  AddDownloadDialog dialog;
  dialog.show();
  Type(dialog, "checksumEdit", "sha256:" + QString::fromStdU16String(kSha256));
  Type(dialog, "refererEdit", "https://example.org/download");
  // Cursor at position 0, so each field shows the start of its text rather than the end.
  for (const char* field : {"checksumEdit", "refererEdit"}) Child<QLineEdit>(dialog, field)->setCursorPosition(0);
  // Gives the shown dialog time to paint before grab() captures it.
  QTest::qWait(50);
  // mkpath creates the folder if needed, so save() has a place to write.
  QDir().mkpath(VEXARO_PICTURE_DIR);
  const QString path = QStringLiteral(VEXARO_PICTURE_DIR "/add-download.png");
  ASSERT_TRUE(dialog.grab().save(path));
  std::cout << "picture: " << path.toStdString() << "\n";
}
#endif

}  // namespace
