/*
 * Builds the "New download" window: four line edits, a hidden message label, and OK and Cancel
 * buttons. It turns accepted input into an AddDownloadRequest. WebAddressOf is the one test of an
 * address: it fills the address from the clipboard, enables OK through UpdateOk on each
 * textChanged, and checks the address and the referer again in accept(). accept() checks the
 * address, then the checksum, then the referer. The first bad field goes to Refuse, which shows
 * the message and selects that field, and the window stays open. Only a full pass stores request_
 * and closes the window.
 */
#include "manager/AddDownloadDialog.h"

#include <QClipboard>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <optional>

#include "localisation/Dictionary.h"
#include "transfer/Checksum.h"

namespace manager {

namespace {

// Longer than any address a person copies; a clipboard holding a document
// is not looked at further.
constexpr qsizetype kMaxAddressLength = 8 * 1024;

// The English text is used when the dictionary has no entry for key. The QString is built from the
// result's length, so it needs no terminator.
QString Word(const char16_t* key, const char16_t* english) {
  const std::u16string text = localisation::Dictionary::GetInstance()->Lookup(key, english);
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// Used for the checksum and the cookie: it only trims.
std::u16string Core(const QString& text) { return text.trimmed().toStdU16String(); }

QLineEdit* Field(QWidget* parent, const char* name, const QString& placeholder) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(QString::fromLatin1(name));
  field->setPlaceholderText(placeholder);
  field->setClearButtonEnabled(true);
  return field;
}

// As the engine and libcurl take an address: ASCII, percent-encoded, the
// host in punycode.
std::u16string EncodedAddress(const QString& address) {
  // Callers pass only text that WebAddressOf accepted, so the tolerant parse has already been
  // shown to be valid.
  return QUrl(address, QUrl::TolerantMode).toString(QUrl::FullyEncoded).toStdU16String();
}

}  // namespace

QString WebAddressOf(const QString& text) {
  const QString trimmed = text.trimmed();
  // Text over the limit, say a 10,000-character clipboard, is refused before any character is
  // looked at.
  if (trimmed.isEmpty() || trimmed.size() > kMaxAddressLength) return {};
  for (const QChar c : trimmed) {
    // Two addresses, a sentence around one, or a line break inside: not
    // one address.
    if (c.isSpace() || c.category() == QChar::Other_Control) return {};
  }
  // Tolerant as a browser's address bar is: "a|b" is taken, encoded.
  const QUrl url(trimmed, QUrl::TolerantMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
      url.host().isEmpty()) {
    return {};
  }
  // This is the trimmed text as typed, not encoded; accept() encodes it with EncodedAddress.
  return trimmed;
}

AddDownloadDialog::AddDownloadDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("addDownloadDialog"));
  setWindowTitle(Word(u"ADD_DOWNLOAD_TITLE", u"New download"));
  setMinimumWidth(560);

  address_ = Field(this, "addressEdit", QStringLiteral("https://"));
  checksum_ = Field(this, "checksumEdit", Word(u"ADD_DOWNLOAD_CHECKSUM_HINT", u"SHA-256, SHA-1 or MD5, in hex"));
  cookie_ = Field(this, "cookieEdit", QStringLiteral("name=value; other=value"));
  referer_ = Field(this, "refererEdit", QStringLiteral("https://"));
  // Clipboard text only: the X11 selection holds whatever was last marked,
  // which the user did not mean to hand over.
  if (const QClipboard* clipboard = QGuiApplication::clipboard()) {
    // Anything that is not one address gives an empty string, so the field stays empty rather than
    // showing arbitrary clipboard text.
    address_->setText(WebAddressOf(clipboard->text(QClipboard::Clipboard)));
  }

  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
  form->addRow(Word(u"ADD_DOWNLOAD_ADDRESS", u"Address"), address_);
  form->addRow(Word(u"ADD_DOWNLOAD_CHECKSUM", u"Checksum (optional)"), checksum_);
  form->addRow(Word(u"ADD_DOWNLOAD_COOKIE", u"Cookie (optional)"), cookie_);
  form->addRow(Word(u"ADD_DOWNLOAD_REFERER", u"Referer (optional)"), referer_);

  message_ = new QLabel(this);
  message_->setObjectName(QStringLiteral("messageLabel"));
  message_->setWordWrap(true);
  message_->setTextFormat(Qt::PlainText);
  QPalette palette = message_->palette();
  palette.setColor(QPalette::WindowText, QColor(0xB0, 0x1E, 0x1E));
  message_->setPalette(palette);
  message_->hide();

  buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  ok_ = buttons_->button(QDialogButtonBox::Ok);
  ok_->setObjectName(QStringLiteral("okButton"));
  ok_->setText(Word(u"ADD_DOWNLOAD_START", u"Download"));
  buttons_->button(QDialogButtonBox::Cancel)->setText(Word(u"GENERAL_CANCEL", u"Cancel"));
  buttons_->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("cancelButton"));
  // The accepted signal goes to the overridden accept(), so every OK press passes through the
  // field checks.
  connect(buttons_, &QDialogButtonBox::accepted, this, &AddDownloadDialog::accept);
  connect(buttons_, &QDialogButtonBox::rejected, this, &AddDownloadDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(message_);
  layout->addStretch(1);
  layout->addWidget(buttons_);

  for (QLineEdit* field : {address_, checksum_, cookie_, referer_}) {
    // A refusal is about what was typed before; typing again answers it.
    connect(field, &QLineEdit::textEdited, message_, &QLabel::hide);
  }
  connect(address_, &QLineEdit::textChanged, this, &AddDownloadDialog::UpdateOk);
  // The textChanged connection was made after the clipboard text was set, so the starting state is
  // computed here.
  UpdateOk();
  address_->setFocus();
  // All of it, to be typed over, with its start in sight.
  address_->setSelection(static_cast<int>(address_->text().size()), -static_cast<int>(address_->text().size()));
}

AddDownloadRequest AddDownloadDialog::Request() const { return request_; }

// OK is enabled only while the address passes WebAddressOf.
void AddDownloadDialog::UpdateOk() { ok_->setEnabled(!WebAddressOf(address_->text()).isEmpty()); }

void AddDownloadDialog::Refuse(const QString& message, QLineEdit* field) {
  message_->setText(message);
  message_->show();
  field->setFocus();
  // The whole bad value is selected, so that typing replaces it.
  field->selectAll();
}

void AddDownloadDialog::accept() {
  const QString url = WebAddressOf(address_->text());
  if (url.isEmpty()) {
    // OK is greyed out then; this is an accept() from elsewhere.
    Refuse(Word(u"ADD_DOWNLOAD_BAD_ADDRESS", u"Enter an http:// or https:// address."), address_);
    return;
  }
  AddDownloadRequest request;
  request.url = EncodedAddress(url);
  // An empty checksum means no check: request.digest stays empty.
  const std::u16string checksum = Core(checksum_->text());
  if (!checksum.empty()) {
    const std::optional<transfer::ExpectedDigest> digest = transfer::ParseExpectedDigest(checksum);
    if (!digest) {
      Refuse(Word(u"ADD_DOWNLOAD_BAD_CHECKSUM",
                  u"The checksum is not a SHA-256, SHA-1 or MD5 value. Enter its 64, 40 or 32 hexadecimal "
                  u"digits (a prefix such as sha256: may stand before them)."),
             checksum_);
      return;
    }
    // The digest is kept in DigestText's written form, not as the user typed it.
    request.digest = transfer::DigestText(*digest);
  }
  const QString referer = referer_->text().trimmed();
  if (!referer.isEmpty()) {
    const QString web = WebAddressOf(referer);
    if (web.isEmpty()) {
      Refuse(Word(u"ADD_DOWNLOAD_BAD_REFERER", u"The referer must be an http:// or https:// address."), referer_);
      return;
    }
    request.referer = EncodedAddress(web);
  }
  // The cookie is not checked; it is only trimmed.
  request.cookie = Core(cookie_->text());
  // request_ is set only here, after every check has passed, so a refused accept leaves Request()
  // unchanged.
  request_ = std::move(request);
  message_->hide();
  QDialog::accept();
}

}  // namespace manager
