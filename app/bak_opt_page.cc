// The backup options page.
#include "app/bak_opt_page.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/app_texts.h"
#include "app/backup_wizard_data.h"
#include "app/options_dialog.h"
#include "app/split_size.h"
#include "services/display_format.h"
#include "ui/skin.h"
#include "ui/tav_msgbox.h"
#include "ui/tav_wizard.h"

namespace tav::app {

namespace {

// A word-wrapped label with an object name for styling and an optional indent, used for every text
// on the panes.
QLabel* wrapped(const QString& text, QWidget* parent, const char* name, int indent = 0) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  l->setWordWrap(true);
  l->setIndent(indent);
  return l;
}

// Caps the characters that can be typed into the editable volume size box.
constexpr int kMaxSizeChars = 32;

}  // namespace

CBakOptPage::CBakOptPage(BackupWizardData* data, QWidget* parent) : CTavPage(parent), data_(data) {
  SetHeader(app_qtext(AppText::kBakoptTitle), app_qtext(AppText::kBakoptSubtitle));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(12, 10, 12, 10);
  // make_option_panes fills panes_list_ and panes_ through the pointers. The panes added below
  // must follow the order of these entries, because a list row's index is used as the pane index.
  layout->addWidget(make_option_panes(this,
                                      {{"backup", app_qtext(AppText::kBakoptCompr)},
                                       {"disk", app_qtext(AppText::kBakoptSplit)},
                                       {"rename", app_qtext(AppText::kBakoptComment)}},
                                      &panes_list_, &panes_));

  // Compression.
  auto* compression = new QWidget(panes_);
  auto* c = new QVBoxLayout(compression);
  c->setContentsMargins(14, 8, 8, 8);
  c->addWidget(wrapped(app_qtext(AppText::kStaticCompr), compression, "comprText"));
  c->addSpacing(6);
  const struct {
    AppText title;
    AppText text;
    const char* name;
  } levels[] = {{AppText::kComprNone, AppText::kComprNoneDescrip, "comprNone"},
                {AppText::kComprNormal, AppText::kComprNormalDescrip, "comprNormal"},
                {AppText::kComprHigh, AppText::kComprHighDescrip, "comprHigh"}};
  // Button i is compression level i: 0 none, 1 normal, 2 high.
  for (int i = 0; i < 3; ++i) {
    compression_[i] = new QRadioButton(app_qtext(levels[i].title), compression);
    compression_[i]->setObjectName(levels[i].name);
    c->addWidget(compression_[i]);
    c->addWidget(wrapped(app_qtext(levels[i].text), compression, "comprDescription", 24));
  }
  // Normal compression is the default.
  compression_[1]->setChecked(true);
  c->addStretch(1);
  panes_->addWidget(compression);

  // Volume size.
  auto* splitting = new QWidget(panes_);
  auto* s = new QVBoxLayout(splitting);
  s->setContentsMargins(14, 8, 8, 8);
  s->addWidget(wrapped(app_qtext(AppText::kStaticSplit), splitting, "splitText"));
  s->addSpacing(6);
  split_auto_ = new QRadioButton(app_qtext(AppText::kSplitAuto), splitting);
  split_auto_->setObjectName("splitAuto");
  s->addWidget(split_auto_);
  s->addWidget(wrapped(app_qtext(AppText::kStaticAuto), splitting, "autoText", 24));
  split_fixed_ = new QRadioButton(app_qtext(AppText::kSplitFixed), splitting);
  split_fixed_->setObjectName("splitFixed");
  s->addWidget(split_fixed_);
  s->addWidget(wrapped(app_qtext(AppText::kStaticFixed), splitting, "fixedText", 24));
  split_size_ = new QComboBox(splitting);
  split_size_->setObjectName("splitSize");
  split_size_->setEditable(true);
  split_size_->lineEdit()->setMaxLength(kMaxSizeChars);
  // The first four entries are literal sizes in the forms parse_split_size reads; index 2,
  // "256MB", is preselected.
  split_size_->addItems({"10000000B", "32000KB", "256MB", "2GB", app_qtext(AppText::kSize100mb),
                         app_qtext(AppText::kSize650mb), app_qtext(AppText::kSize700mb), app_qtext(AppText::kSize4gb)});
  split_size_->setCurrentIndex(2);
  auto* size_row = new QHBoxLayout;
  size_row->addSpacing(24);
  size_row->addWidget(split_size_, 1);
  s->addLayout(size_row);
  // Automatic splitting starts checked with the size box disabled. The toggled connection enables
  // the box exactly while the fixed button is checked.
  split_auto_->setChecked(true);
  split_size_->setEnabled(false);
  connect(split_fixed_, &QRadioButton::toggled, split_size_, &QComboBox::setEnabled);
  s->addStretch(1);
  panes_->addWidget(splitting);

  // Comment.
  auto* commenting = new QWidget(panes_);
  auto* m = new QVBoxLayout(commenting);
  m->setContentsMargins(14, 8, 8, 8);
  m->addWidget(wrapped(app_qtext(AppText::kStaticComment), commenting, "commentText"));
  comment_ = new QPlainTextEdit(commenting);
  comment_->setObjectName("comment");
  m->addWidget(comment_, 1);
  // Text past kMaxCommentChars is cut and the cursor moved to the end. setPlainText fires
  // textChanged again, but the text is then within the limit, so the handler does nothing the
  // second time.
  connect(comment_, &QPlainTextEdit::textChanged, this, [this] {
    const QString text = comment_->toPlainText();
    if (text.size() > kMaxCommentChars) {
      comment_->setPlainText(text.left(kMaxCommentChars));
      comment_->moveCursor(QTextCursor::End);
    }
  });
  panes_->addWidget(commenting);

  panes_list_->setCurrentRow(0);
  // Leaving pane 1 with a size read_split refuses puts the row back on 1 and leaves the stack
  // unchanged. The QSignalBlocker keeps setCurrentRow from re-entering this handler.
  connect(panes_list_, &QListWidget::currentRowChanged, this, [this](int row) {
    // Leaving the volume pane with a size that cannot be used is refused.
    uint64_t bytes = 0;
    if (panes_->currentIndex() == 1 && row != 1 && !read_split(&bytes, true)) {
      const QSignalBlocker hold(panes_list_);
      panes_list_->setCurrentRow(1);
      return;
    }
    panes_->setCurrentIndex(row);
  });
}

void CBakOptPage::show_pane(int pane) { panes_list_->setCurrentRow(pane); }
int CBakOptPage::pane() const { return panes_->currentIndex(); }

// With automatic splitting it reports 0 and true. A fixed size must parse and be at least
// kMinDiskVolumeBytes; otherwise it gives false, and say_why shows a message box with the reason.
bool CBakOptPage::read_split(uint64_t* bytes, bool say_why) {
  *bytes = 0;
  if (!split_fixed_->isChecked()) return true;
  const std::optional<uint64_t> size = parse_split_size(split_size_->currentText().toStdString());
  if (!size) {
    if (say_why) ui::TavMsgBox(app_qtext(AppText::kBadSplitSize), 1);
    return false;
  }
  if (*size < kMinDiskVolumeBytes) {
    if (say_why) ui::TavMsgBox(1, app_text(AppText::kDiskVolMinsize), TavFormatSize(kMinDiskVolumeBytes).c_str());
    return false;
  }
  *bytes = *size;
  return true;
}

// Accepts wizard types 0 and 5 only. A refused size brings the volume pane up and keeps the wizard
// on this page.
int CBakOptPage::OnWizardNext() {
  const unsigned type = GetWizard()->GetWizardType();
  if (type != 0 && type != 5) return -1;
  uint64_t bytes = 0;
  if (!read_split(&bytes, true)) {
    show_pane(1);
    return -1;
  }
  data_->autoSplit = split_fixed_->isChecked() ? 0 : 1;
  data_->splitSize = bytes;
  // Normal is stored unless one of the buttons below is checked; the checked button's index then
  // replaces it.
  data_->compressLevel = 1;
  for (int i = 0; i < 3; ++i) {
    if (compression_[i]->isChecked()) data_->compressLevel = i;
  }
  // The comment is cut to the limit again as it is stored, whatever the edit holds.
  data_->comment = comment_->toPlainText().left(kMaxCommentChars).toStdString();
  return 0;
}

}  // namespace tav::app
