// The program's real Save-As dialog (Qt's own file dialog, offscreen), driven
// as a user drives it: a name typed, a format picked, Save pressed, and the
// question about replacing a file answered.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QTest>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <string>

#include "platform/Text.h"
#include "settings/Settings.h"
#include "startup/FileSaveAsDialog.h"
#include "startup/LaunchSequence.h"
#include "support/LoopbackServer.h"
#include "support/TempFolder.h"

namespace {

using platform::FromUtf8;

QFileDialog* VisibleFileDialog() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QFileDialog*>(widget);
    if (dialog && dialog->isVisible()) return dialog;
  }
  return nullptr;
}

QMessageBox* VisibleQuestion() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box && box->isVisible()) return box;
  }
  return nullptr;
}

// What the user does, one step per window that comes up: a file dialog step
// types a name, maybe picks a filter and presses Save or Cancel; a question
// step presses Yes or No. It remembers every question it saw.
class User {
 public:
  struct Step {
    bool question = false;
    std::string name{};       // typed into the file dialog
    int filter = 0;           // 1-based filter to pick; 0 leaves it
    bool save = true;         // Save, else Cancel
    bool yes = false;         // the answer to a question
    int key = 0;              // the answer typed: this letter key, else a click
    int quality = 0;          // 1-based stream quality to pick once listed; 0 leaves it
    std::string note{};       // a stream's note to wait for before Save
  };

  explicit User(std::deque<Step> steps) : steps_(std::move(steps)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Act(); });
    timer_.start(20);
  }

  std::vector<QString> questions;
  std::vector<QString> buttons;
  bool outOfSteps = false;
  bool unanswered = false;  // a letter key that answered nothing

 private:
  void Act() {
    if (steps_.empty()) {
      // Nothing more was planned: whatever is asked now is a surprise.
      if (QMessageBox* box = VisibleQuestion()) {
        outOfSteps = true;
        box->button(QMessageBox::No)->click();
      } else if (QFileDialog* dialog = VisibleFileDialog()) {
        outOfSteps = true;
        dialog->reject();
      }
      return;
    }
    const Step step = steps_.front();
    if (step.question) {
      QMessageBox* box = VisibleQuestion();
      if (step.key != 0 && keySent_) {
        // A key's click comes a moment later: the step is done once the
        // question has gone.
        if (!box) {
          keySent_ = false;
          steps_.pop_front();
        } else if (std::chrono::steady_clock::now() - keySentAt_ > std::chrono::seconds(3)) {
          // The key answered nothing: say so, rather than wait for ever.
          unanswered = true;
          box->button(QMessageBox::No)->click();
        }
        return;
      }
      if (!box) return;
      if (step.key == 0) steps_.pop_front();
      questions.push_back(box->text());
      for (QAbstractButton* button : box->buttons()) buttons.push_back(button->text());
      if (step.key != 0) {
        keySent_ = true;
        keySentAt_ = std::chrono::steady_clock::now();
        // Where a user's key goes: the focused button, which passes letters
        // on to the box.
        QWidget* target = box->focusWidget() ? box->focusWidget() : box;
        QTest::sendKeyEvent(QTest::Click, target, static_cast<Qt::Key>(step.key), QString(QChar(step.key)).toLower(),
                            Qt::NoModifier);
        return;
      }
      box->button(step.yes ? QMessageBox::Yes : QMessageBox::No)->click();
      return;
    }
    QFileDialog* dialog = VisibleFileDialog();
    if (!dialog || VisibleQuestion()) return;
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    // A user clicks into the name field before typing. The dialog's
    // selection in its file list follows the typed name only while the
    // field has the focus: without it, a name shown before (after a No)
    // would stay selected and be what Save takes.
    if (!name->hasFocus()) {
      dialog->activateWindow();
      name->setFocus(Qt::MouseFocusReason);
      return;
    }
    if (step.quality > 0) {
      // A user picks a quality once the list shows them.
      auto* quality = dialog->findChild<QComboBox*>(QStringLiteral("vexaroQuality"));
      ASSERT_NE(quality, nullptr);
      if (!quality->isEnabled() || quality->count() < step.quality) return;
      quality->setCurrentIndex(step.quality - 1);
    }
    if (!step.note.empty()) {
      auto* note = dialog->findChild<QLabel*>(QStringLiteral("vexaroQualityNote"));
      ASSERT_NE(note, nullptr);
      if (note->text() != QString::fromStdString(step.note)) return;
    }
    steps_.pop_front();
    if (step.filter > 0) {
      auto* combo = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
      ASSERT_NE(combo, nullptr);
      combo->setCurrentIndex(step.filter - 1);
      // As a click on the list does.
      emit combo->activated(step.filter - 1);
      emit combo->textActivated(combo->currentText());
    }
    name->setText(QString::fromStdString(step.name));
    if (!step.save) {
      dialog->reject();
      return;
    }
    auto* box = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    ASSERT_NE(box, nullptr);
    box->button(QDialogButtonBox::Save)->click();
  }

  std::deque<Step> steps_;
  bool keySent_ = false;
  std::chrono::steady_clock::time_point keySentAt_;
  QTimer timer_;
};

User::Step Type(const std::string& name, int filter = 0) { return {.name = name, .filter = filter}; }
User::Step CancelDialog() { return {.save = false}; }
User::Step Answer(bool yes) { return {.question = true, .yes = yes}; }
User::Step Press(int key) { return {.question = true, .key = key}; }
User::Step TypeWithQuality(const std::string& name, int quality) { return {.name = name, .quality = quality}; }
User::Step TypeAfterNote(const std::string& name, const std::string& note) { return {.name = name, .note = note}; }

// The offer of a video/x-flv download: mp3, wav, asf, avi, flv (the file's
// own), mp4, mov; a conversion writes the chosen name with its extension.
class SaveAsDialogTest : public ::testing::Test {
 protected:
  SaveAsDialogTest() {
    const char* extensions[] = {"mp3", "wav", "asf", "avi", "flv", "mp4", "mov"};
    for (const char* extension : extensions) {
      const std::u16string ext = FromUtf8(extension);
      options_.filters.push_back({u"Format " + ext + u" (*." + ext + u")", u"." + ext});
    }
    options_.title = u"Save file as";
    options_.fileName = u"sample";
    options_.folder = folder_.File16("");
    options_.filterIndex = 1;  // mp3
    options_.defaultExtension = u"mp3";
    options_.targetFor = [](const std::u16string& chosen, std::int32_t k) {
      return k == 5 ? chosen : startup::ConversionTargetPath(chosen, FromUtf8(extensionsOf(k)));
    };
  }
  static std::string extensionsOf(std::int32_t k) {
    const char* extensions[] = {"mp3", "wav", "asf", "avi", "flv", "mp4", "mov"};
    return extensions[k - 1];
  }

  bool Show(User& user) {
    (void)user;
    return startup::FileSaveAsDialog().Show(options_, answer_);
  }
  std::u16string In(const std::string& name) const { return folder_.File16(name); }

  testsupport::TempFolder folder_;
  startup::SaveAsOptions options_;
  startup::SaveAsAnswer answer_;
};

TEST_F(SaveAsDialogTest, TypedNameGetsTheExtensionOfTheSelectedFormat) {
  struct Case {
    const char* name;
    int filter;  // picked by the user; 0 leaves the preselected mp3
    const char* chosen;
    std::int32_t index;
  };
  const Case cases[] = {{"preselected", 0, "sample.mp3", 1},
                        {"another format picked", 2, "sample.wav", 2},
                        {"the file's own format picked", 5, "sample.flv", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    User user({Type("sample", c.filter)});
    ASSERT_TRUE(Show(user));
    EXPECT_EQ(answer_.path, In(c.chosen));
    EXPECT_EQ(answer_.filterIndex, c.index);
    EXPECT_FALSE(answer_.replaceAgreed);
    EXPECT_TRUE(user.questions.empty());
    EXPECT_FALSE(user.outOfSteps);
  }
}

// A request that names no folder, or a missing one, opens in the folder the
// settings window chose ([Manager] folder); one the request names wins.
TEST_F(SaveAsDialogTest, OpensInTheSettingsFolderWhenTheRequestNamesNone) {
  testsupport::TempDataHome home;  // before the store is first asked for
  testsupport::TempFolder chosen;
  ASSERT_TRUE(settings::Settings::GetInstance()
                  ->WriteFileSection(u"Manager", {{u"folder", FromUtf8(chosen.Path())}})
                  .Written());
  struct Case {
    const char* name;
    std::u16string requested;
    std::u16string expected;
  };
  const Case cases[] = {{"none named", u"", chosen.File16("sample.mp3")},
                        {"a missing one named", folder_.File16("gone/"), chosen.File16("sample.mp3")},
                        {"an existing one named", folder_.File16(""), In("sample.mp3")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options_.folder = c.requested;
    User user({Type("sample")});
    ASSERT_TRUE(Show(user));
    EXPECT_EQ(answer_.path, c.expected);
  }
}

// The question names the file a conversion will write, and only when that
// one exists; a file of the typed name alone is nothing to ask about.
TEST_F(SaveAsDialogTest, AsksAboutTheFileThatWillBeWritten) {
  testsupport::WriteFileBytes(folder_.File("sample.flv"), "the user's video");
  {
    User user({Type("sample.flv")});  // MP3 selected: sample.mp3 will be written
    ASSERT_TRUE(Show(user));
    EXPECT_TRUE(user.questions.empty());
    EXPECT_EQ(options_.targetFor(answer_.path, answer_.filterIndex), In("sample.mp3"));
    EXPECT_FALSE(answer_.replaceAgreed);
  }
  testsupport::WriteFileBytes(folder_.File("sample.mp3"), "the user's song");
  {
    User user({Type("sample"), Answer(true)});
    ASSERT_TRUE(Show(user));
    ASSERT_EQ(user.questions.size(), 1u);
    EXPECT_EQ(user.questions[0], "sample.mp3 already exists. Do you want to replace it?");
    EXPECT_TRUE(answer_.replaceAgreed);
    EXPECT_FALSE(user.outOfSteps);
  }
}

// "No" goes back to the dialog; the user then picks another name, or gives up.
TEST_F(SaveAsDialogTest, NoReturnsToTheDialog) {
  testsupport::WriteFileBytes(folder_.File("sample.mp3"), "the user's song");
  {
    User user({Type("sample"), Answer(false), Type("sample 2")});
    ASSERT_TRUE(Show(user));
    EXPECT_EQ(user.questions.size(), 1u);
    EXPECT_EQ(answer_.path, In("sample 2.mp3"));
    EXPECT_FALSE(answer_.replaceAgreed);
    EXPECT_FALSE(user.outOfSteps);
  }
  {
    User user({Type("sample"), Answer(false), CancelDialog()});
    EXPECT_FALSE(Show(user));
    EXPECT_EQ(user.questions.size(), 1u);
    EXPECT_FALSE(user.outOfSteps);
  }
  EXPECT_EQ(testsupport::ReadFileBytes(folder_.File("sample.mp3")), "the user's song");
}

TEST_F(SaveAsDialogTest, QuestionSpeaksTheGivenLanguage) {
  testsupport::WriteFileBytes(folder_.File("sample.mp3"), "");
  options_.replaceQuestion = u"existiert bereits. Möchten Sie die Datei ersetzen?";
  options_.yes = u"Ja";
  options_.no = u"Nein";
  User user({Type("sample"), Answer(true)});
  ASSERT_TRUE(Show(user));
  ASSERT_EQ(user.questions.size(), 1u);
  EXPECT_EQ(user.questions[0], QString::fromUtf8("sample.mp3 existiert bereits. Möchten Sie die Datei ersetzen?"));
  EXPECT_NE(std::find(user.buttons.begin(), user.buttons.end(), "&Ja"), user.buttons.end());
  EXPECT_NE(std::find(user.buttons.begin(), user.buttons.end(), "&Nein"), user.buttons.end());
}

// A keyboard user answers with the letter keys: No goes back to the dialog,
// Yes replaces; in the language of the texts.
TEST_F(SaveAsDialogTest, QuestionAnswersItsLetterKeys) {
  testsupport::WriteFileBytes(folder_.File("sample.mp3"), "");
  for (const bool german : {false, true}) {
    SCOPED_TRACE(german ? "de" : "en");
    if (german) {
      options_.yes = u"Ja";
      options_.no = u"Nein";
    }
    User user({Type("sample"), Press(Qt::Key_N), Type("sample"), Press(german ? Qt::Key_J : Qt::Key_Y)});
    ASSERT_TRUE(Show(user));
    EXPECT_FALSE(user.unanswered) << "a letter key answered nothing";
    EXPECT_EQ(user.questions.size(), 2u);
    EXPECT_EQ(answer_.path, In("sample.mp3"));
    EXPECT_TRUE(answer_.replaceAgreed);
    EXPECT_FALSE(user.outOfSteps);
  }
}

// A stream's qualities are read while the question is shown, with the page's
// cookie and referer; the one picked is named exactly in the answer. Saving
// before the list came takes the best, at once; a stream that cannot be
// saved says why in the list's place.
TEST_F(SaveAsDialogTest, AStreamsQualitiesAreReadWhileTheQuestionIsShown) {
  testsupport::LoopbackServer server;
  server.Http().Get("/master.m3u8", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Cookie") != "s=1" || req.get_header_value("Referer") != "http://page/") {
      res.status = 403;
      return;
    }
    res.set_content(
        "#EXTM3U\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\n360.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=5200000,RESOLUTION=1920x1080\n1080.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=2500000,RESOLUTION=1280x720\n720.m3u8\n",
        "application/vnd.apple.mpegurl");
  });
  server.Http().Get("/slow.m3u8", [&server](const httplib::Request&, httplib::Response& res) {
    server.Pause(std::chrono::seconds(60));
    res.set_content("#EXTM3U\n", "application/vnd.apple.mpegurl");
  });
  server.Http().Get("/drm.m3u8", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k\"\n"
                    "#EXTINF:4,\na.ts\n#EXT-X-ENDLIST\n",
                    "application/vnd.apple.mpegurl");
  });
  ASSERT_TRUE(server.Start());
  const auto streamAt = [&server](const std::string& path) {
    startup::SaveAsOptions::StreamChoice choice;
    choice.address = {FromUtf8(server.Url(path)), u"s=1", u"http://page/"};
    choice.refusal = [](const transfer::Failure& failure) {
      return failure.reason == transfer::FailureReason::StreamProtected ? std::u16string(u"protected")
                                                                        : std::u16string(u"other");
    };
    return choice;
  };

  options_.stream = streamAt("/master.m3u8");
  {
    User user({TypeWithQuality("film", 2)});
    ASSERT_TRUE(Show(user));
    EXPECT_EQ(answer_.quality, (transfer::QualityChoice{transfer::QualityChoice::Kind::Height, 720, 2500000}));
  }
  {
    User user({TypeWithQuality("film", 1)});
    ASSERT_TRUE(Show(user));
    EXPECT_EQ(answer_.quality, (transfer::QualityChoice{transfer::QualityChoice::Kind::Height, 1080, 5200000}));
  }
  options_.stream = streamAt("/slow.m3u8");
  {
    User user({Type("film")});
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(Show(user));
    EXPECT_EQ(answer_.quality, transfer::QualityChoice{});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20))
        << "the dialog does not wait for the manifest once the user has answered";
  }
  options_.stream = streamAt("/drm.m3u8");
  {
    User user({TypeAfterNote("film", "protected")});
    ASSERT_TRUE(Show(user));
    EXPECT_EQ(answer_.quality, transfer::QualityChoice{});
  }
}

}  // namespace
