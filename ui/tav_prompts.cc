// The prompt dialogs and the About box.
#include "ui/tav_prompts.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/skin.h"
#include "ui/tav_dialog.h"
#include "ui/tav_msgbox.h"
#include "ui/ui_texts.h"

namespace tav::ui {

namespace {

// Matches the 260-character cap in the header; setMaxLength truncates a longer starting name and
// stops typing or pasting past the limit.
constexpr int kMaxNameChars = 260;

// The parent for every prompt here is the active modal window when there is one, so a prompt
// opened from inside another modal dialog stacks above it and stays reachable; otherwise it is the
// main window.
QWidget* owner() {
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  return main_window();
}

}  // namespace

// Returns 1 only when the dialog ends Accepted; Cancel, Escape or the title bar's close button
// give 0. The list gets stretch factor 1, so it takes any extra height when the dialog grows.
int TavPromptDlg(const QString& text, const QStringList& strings) {
  CTavDialog dlg(owner(), true);
  dlg.setObjectName("promptDialog");
  dlg.setWindowTitle(ui_qtext(UiText::kWarn));
  auto* layout = new QVBoxLayout(dlg.content());
  layout->setContentsMargins(14, 14, 14, 10);
  auto* label = new QLabel(text, dlg.content());
  label->setObjectName("text");
  label->setWordWrap(true);
  layout->addWidget(label);
  auto* list = new QListWidget(dlg.content());
  list->setObjectName("strings");
  list->addItems(strings);
  layout->addWidget(list, 1);
  dlg.resize(460, 300);
  return dlg.exec() == QDialog::Accepted ? 1 : 0;
}

int TavGetNameDlg(const QString& title, QString& name) {
  CTavDialog dlg(owner(), true);
  dlg.setObjectName("nameDialog");
  dlg.setWindowTitle(title);
  auto* layout = new QVBoxLayout(dlg.content());
  layout->setContentsMargins(14, 14, 14, 10);
  auto* entry = new QLabel(ui_qtext(UiText::kStaticEntryName), dlg.content());
  entry->setObjectName("entryLabel");
  layout->addWidget(entry);
  auto* label = new QLabel(ui_qtext(UiText::kStaticName), dlg.content());
  label->setObjectName("nameLabel");
  layout->addWidget(label);
  auto* edit = new QLineEdit(name, dlg.content());
  edit->setObjectName("name");
  edit->setMaxLength(kMaxNameChars);
  layout->addWidget(edit);
  layout->addStretch(1);
  // Both are captured by reference; dlg is the connection's context, so the connection goes when
  // dlg is destroyed at the end of the function. Example: "  " trims to empty, so OK is disabled.
  auto follow = [&] { dlg.ok_button()->setEnabled(!edit->text().trimmed().isEmpty()); };
  QObject::connect(edit, &QLineEdit::textChanged, &dlg, follow);
  // textChanged does not fire for the starting text, so the state is set once by hand; a blank
  // starting name opens with OK disabled.
  follow();
  edit->selectAll();
  edit->setFocus();
  dlg.resize(380, 170);
  // The trimmed text is checked again here, so a blank entry never reaches `name`, whatever
  // accepted the dialog.
  if (dlg.exec() != QDialog::Accepted || edit->text().trimmed().isEmpty()) return 0;
  name = edit->text().trimmed();
  return 1;
}

void TavAbout(const QString& product, const QString& version, const QString& build, const QString& site) {
  // Lives across calls. QPointer clears itself when dlg is destroyed on return, so the next call
  // builds a fresh box. A call made from inside exec's event loop finds it set and raises the open
  // box instead.
  static QPointer<CTavDialog> open;
  if (open) {
    open->showNormal();
    open->raise();
    open->activateWindow();
    return;
  }
  CTavDialog dlg(owner(), true);
  // Set before exec so that calls arriving during the nested event loop see it.
  open = &dlg;
  dlg.setObjectName("aboutBox");
  const QString title = QStringLiteral("%1 %2").arg(product, version);
  dlg.setWindowTitle(QStringLiteral("%1 %2").arg(ui_qtext(UiText::kAbout), product));
  dlg.cancel_button()->hide();
  auto* layout = new QVBoxLayout(dlg.content());
  layout->setContentsMargins(18, 18, 18, 12);
  layout->setSpacing(8);
  auto* icon = new QLabel(dlg.content());
  icon->setPixmap(skin::picture("tavwin", QSize(48, 48)));
  layout->addWidget(icon);
  auto* name = new QLabel(title, dlg.content());
  name->setObjectName("product");
  name->setStyleSheet("font-weight: bold;");
  layout->addWidget(name);
  auto* build_label = new QLabel(QStringLiteral("%1 %2").arg(ui_qtext(UiText::kBuildNum), build), dlg.content());
  build_label->setObjectName("build");
  layout->addWidget(build_label);
  // An empty site gives no link row. Otherwise the site is HTML-escaped for both href and shown
  // text, e.g. "a&b" becomes "a&amp;b"; the tooltip keeps the raw text.
  if (!site.isEmpty()) {
    auto* link = new QLabel(QStringLiteral("<a href=\"%1\">%1</a>").arg(site.toHtmlEscaped()), dlg.content());
    link->setObjectName("site");
    link->setOpenExternalLinks(true);
    link->setToolTip(site);
    layout->addWidget(link);
  }
  layout->addStretch(1);
  dlg.exec();
}

}  // namespace tav::ui
