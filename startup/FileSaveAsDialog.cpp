#include "startup/FileSaveAsDialog.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>
#include <QStringList>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "manager/AnswerKeys.h"
#include "manager/ManagerSettings.h"
#include "manager/QualityTexts.h"
#include "manager/TransferSettings.h"
#include "platform/File.h"

namespace startup {

namespace {

QString ToQ(const std::u16string& text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

std::u16string FromQ(const QString& text) { return text.toStdU16String(); }

QString InitialFolder(const std::u16string& requested) {
  const QString folder = ToQ(requested);
  if (!folder.isEmpty() && QFileInfo(folder).isDir()) return folder;
  // The folder chosen in the settings window, when it is still there.
  const QString chosen = ToQ(manager::LoadManagerValues().folder);
  if (!chosen.isEmpty() && QFileInfo(chosen).isDir()) return chosen;
  const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (!downloads.isEmpty() && QFileInfo(downloads).isDir()) return downloads;
  return QDir::homePath();
}

// Asks whether the existing file may be replaced; the Save-As title, the
// file's name first, No as the default answer.
bool AgreesToReplace(const SaveAsOptions& options, const QString& target) {
  QMessageBox question(QMessageBox::Question, ToQ(options.title),
                       QFileInfo(target).fileName() + QLatin1Char(' ') + ToQ(options.replaceQuestion),
                       QMessageBox::Yes | QMessageBox::No);
  question.setObjectName(QStringLiteral("vexaroReplaceQuestion"));
  const auto [yes, no] = manager::WithAnswerAccelerators(ToQ(options.yes), ToQ(options.no));
  question.button(QMessageBox::Yes)->setText(yes);
  question.button(QMessageBox::No)->setText(no);
  question.setDefaultButton(QMessageBox::No);
  return question.exec() == QMessageBox::Yes;
}

// The quality row of a stream's question: "Best available" until the
// manifest has been read on a thread of its own, then one entry per quality,
// the best selected; or why the stream cannot be saved.
class QualityRow {
 public:
  QualityRow(QFileDialog& dialog, const SaveAsOptions::StreamChoice& choice) : choice_(choice) {
    auto* grid = qobject_cast<QGridLayout*>(dialog.layout());
    combo_ = new QComboBox(&dialog);
    combo_->setObjectName(QStringLiteral("vexaroQuality"));
    combo_->addItem(ToQ(choice.words.best));
    combo_->setEnabled(false);
    note_ = new QLabel(ToQ(choice.words.reading), &dialog);
    note_->setObjectName(QStringLiteral("vexaroQualityNote"));
    // The dialog's own labels end in a colon; the texts never do.
    auto* label = new QLabel(ToQ(choice.words.label) + QLatin1Char(':'), &dialog);
    label->setBuddy(combo_);
    if (grid) {
      const int row = grid->rowCount();
      grid->addWidget(label, row, 0);
      grid->addWidget(combo_, row, 1);
      grid->addWidget(note_, row + 1, 1);
    }
    // The dialog's own thread gets the answer; a late one for a dialog that
    // is gone is dropped with the dialog's events.
    QPointer<QComboBox> combo(combo_);
    reader_ = std::thread([this, combo, address = choice.address] {
      // The proxy the downloads use (read here, off the window's thread).
      const transfer::TransferOptions options = manager::LoadTransferOptions(address.url);
      transfer::StreamOffer offer = transfer::ReadStreamOffer(address, options, [this] { return stop_.load(); });
      if (offer.kind == transfer::StreamOffer::Kind::Stopped) return;
      QMetaObject::invokeMethod(
          combo.data() ? static_cast<QObject*>(combo.data()) : nullptr,
          [this, combo, offer = std::move(offer)] {
            if (combo) Show(offer);
          },
          Qt::QueuedConnection);
    });
  }
  ~QualityRow() {
    stop_ = true;
    reader_.join();
  }
  QualityRow(const QualityRow&) = delete;
  QualityRow& operator=(const QualityRow&) = delete;

  transfer::QualityChoice Chosen() const {
    const int index = combo_->currentIndex();
    if (index < 0 || static_cast<std::size_t>(index) >= qualities_.size()) return {};
    const transfer::StreamQuality& q = qualities_[static_cast<std::size_t>(index)];
    return {transfer::QualityChoice::Kind::Height, q.height, q.bandwidth};
  }

 private:
  void Show(const transfer::StreamOffer& offer) {
    if (offer.kind != transfer::StreamOffer::Kind::Read) {
      note_->setText(choice_.refusal ? ToQ(choice_.refusal(offer.failure)) : QString());
      return;
    }
    note_->clear();
    note_->hide();
    if (offer.qualities.empty()) return;
    qualities_ = offer.qualities;
    combo_->clear();
    for (const transfer::StreamQuality& q : qualities_) combo_->addItem(ToQ(manager::QualityText(q, choice_.words)));
    combo_->setCurrentIndex(0);
    combo_->setEnabled(qualities_.size() > 1);
  }

  const SaveAsOptions::StreamChoice& choice_;
  QComboBox* combo_ = nullptr;
  QLabel* note_ = nullptr;
  std::vector<transfer::StreamQuality> qualities_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace

bool FileSaveAsDialog::Show(const SaveAsOptions& options, SaveAsAnswer& answer) {
  QFileDialog dialog(nullptr, ToQ(options.title));
  dialog.setObjectName(QStringLiteral("vexaroSaveAs"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  // The dialog would ask about the name typed; what gets written may be
  // another file (a conversion's), so the question is ours.
  dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
  QStringList filters;
  for (const config::FilterPair& pair : options.filters) filters << ToQ(pair.text);
  if (!filters.isEmpty()) {
    dialog.setNameFilters(filters);
    if (options.filterIndex >= 1 && options.filterIndex <= filters.size())
      dialog.selectNameFilter(filters.at(options.filterIndex - 1));
  }
  dialog.setDirectory(InitialFolder(options.folder));
  dialog.setDefaultSuffix(ToQ(options.defaultExtension));
  // A name typed without extension gets the selected format's.
  QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog, &filters, &options](const QString& text) {
    const qsizetype index = filters.indexOf(text);
    if (index >= 0) dialog.setDefaultSuffix(ToQ(PatternExtension(options.filters[index].pattern)));
  });
  dialog.selectFile(ToQ(options.fileName));
  // A stream's qualities need a row of our own, which only Qt's own dialog
  // can have.
  std::unique_ptr<QualityRow> quality;
  if (options.stream) {
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    quality = std::make_unique<QualityRow>(dialog, *options.stream);
  }

  for (;;) {
    if (dialog.exec() != QDialog::Accepted) return false;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return false;
    const qsizetype selected = filters.indexOf(dialog.selectedNameFilter());
    answer.path = FromQ(chosen.first());
    answer.filterIndex = selected >= 0 ? static_cast<std::int32_t>(selected + 1) : options.filterIndex;
    const QString target =
        options.targetFor ? ToQ(options.targetFor(answer.path, answer.filterIndex)) : chosen.first();
    answer.replaceAgreed = false;
    if (quality) answer.quality = quality->Chosen();
    // A link that leads nowhere is in the way as much as a file.
    if (!platform::EntryExists(FromQ(target))) return true;
    if (AgreesToReplace(options, target)) {
      answer.replaceAgreed = true;
      return true;
    }
    // Back to the dialog as the user left it.
    dialog.selectFile(QFileInfo(chosen.first()).fileName());
  }
}

}  // namespace startup
