// The "New download" question: the address of a file the user adds by hand,
// with what a page would otherwise have sent along (its cookie, itself as
// referer) and a published checksum to check the file against.
//
// Calling sequence (UI thread): construct (the address is filled in from the
// clipboard's text when that is one http:// or https:// address; the X11
// selection is never read), exec() or open(). OK can be pressed only while
// the address is an http or https address; pressing it checks the checksum
// (transfer::ParseExpectedDigest) and the referer (http or https when given)
// and, when one is wrong, says so in the window, which stays open with the
// field to mend in focus. After Accepted, Request() gives the values.
//
// The window owns its widgets; it keeps no pointer to the caller. Every field
// has an object name (addressEdit, checksumEdit, cookieEdit, refererEdit,
// messageLabel, and the OK button okButton) for the tests.
#pragma once

#include <QDialog>
#include <QString>

#include <string>

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace manager {

struct AddDownloadRequest {
  // The address as the engine takes it: ASCII, percent-encoded where the
  // user's text was not, the host in punycode, scheme and host in lower case.
  std::u16string url;
  // As transfer::DigestText writes it ("sha256:<hex>"); empty: no check.
  std::u16string digest;
  std::u16string cookie;
  // Encoded as url; empty: none.
  std::u16string referer;

  bool operator==(const AddDownloadRequest&) const = default;
};

// text, trimmed, when it is one absolute http or https address with a host
// and nothing else (no white space inside, at most 8 KiB); else empty.
QString WebAddressOf(const QString& text);

class AddDownloadDialog : public QDialog {
  Q_OBJECT

 public:
  explicit AddDownloadDialog(QWidget* parent = nullptr);

  // The fields as accepted (all empty before): trimmed, the addresses
  // encoded, the digest in its written form.
  AddDownloadRequest Request() const;

  // Checks the fields; closes only when all can be used.
  void accept() override;

 private:
  void UpdateOk();
  void Refuse(const QString& message, QLineEdit* field);

  QLineEdit* address_ = nullptr;
  QLineEdit* checksum_ = nullptr;
  QLineEdit* cookie_ = nullptr;
  QLineEdit* referer_ = nullptr;
  QLabel* message_ = nullptr;
  QDialogButtonBox* buttons_ = nullptr;
  QPushButton* ok_ = nullptr;
  AddDownloadRequest request_;
};

}  // namespace manager
