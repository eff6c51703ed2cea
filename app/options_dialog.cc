// The options dialog.
#include "app/options_dialog.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QRadioButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <strings.h>

#include <vector>

#include "app/app_texts.h"
#include "core/language.h"
#include "services/oplog.h"
#include "services/update_check.h"
#include "ui/flat_controls.h"
#include "ui/skin.h"
#include "ui/tav_msgbox.h"
#include "ui/ui_texts.h"

namespace tav::app {

namespace {

// Item data roles for the language list: each item keeps its language id and its translators'
// names beside the shown text. Both sit above Qt::UserRole so they cannot clash with the roles Qt
// itself uses.
constexpr int kLangRole = Qt::UserRole + 1;
constexpr int kTranslatorsRole = Qt::UserRole + 2;

// A word-wrapped label with an object name, so the style sheet and lookups by name can find it.
QLabel* text_label(const QString& text, QWidget* parent, const char* name) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  l->setWordWrap(true);
  return l;
}

}  // namespace

QSplitter* make_option_panes(QWidget* parent, std::initializer_list<std::pair<const char*, QString>> items,
                             QListWidget** list, QStackedWidget** panes) {
  auto* split = new QSplitter(Qt::Horizontal, parent);
  auto* l = new QListWidget(split);
  l->setObjectName("optionList");
  l->setIconSize(QSize(16, 16));
  // Each (icon name, text) pair becomes one item, in the given order. An item's row is then the
  // index of the pane the caller adds at the same position in the stack.
  for (const auto& [icon, text] : items) new QListWidgetItem(ui::skin::icon(icon), text, l);
  l->setProperty("fitsItems", true);
  l->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The list's width is fixed at its widest item plus both frame edges plus 12 pixels of room.
  // With the horizontal scroll bar off, it neither scrolls sideways nor grows.
  l->setMinimumWidth(l->sizeHintForColumn(0) + 2 * l->frameWidth() + 12);
  l->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  auto* stack = new QStackedWidget(split);
  split->addWidget(l);
  split->addWidget(stack);
  // The stack takes three times the list's share of extra width. Neither side can be collapsed by
  // dragging the splitter.
  split->setStretchFactor(0, 1);
  split->setStretchFactor(1, 3);
  split->setChildrenCollapsible(false);
  *list = l;
  *panes = stack;
  return split;
}

// The panes are added in the same order as the list's items (language, log, update), because the
// list's current row is used directly as the stack's index.
CAppOptDlg::CAppOptDlg(const QString& product, Pane first, QWidget* parent)
    : CTavDialog(parent, true), product_(product) {
  setObjectName("optionsDialog");
  setWindowTitle(app_qtext(AppText::kTitleOption));
  auto* layout = new QHBoxLayout(content());
  layout->setContentsMargins(12, 12, 12, 8);
  layout->addWidget(make_option_panes(content(),
                                      {{"settings", app_qtext(AppText::kLang)},
                                       {"view", app_qtext(AppText::kLog)},
                                       {"refresh", app_qtext(AppText::kUpdate)}},
                                      &panes_list_, &panes_));

  // Language.
  auto* lang = new QWidget(panes_);
  auto* l = new QVBoxLayout(lang);
  l->addWidget(text_label(app_qtext(AppText::kStaticLang), lang, "langText"));
  languages_ = new QListWidget(lang);
  languages_->setObjectName("languages");
  std::vector<LANGINFO> infos;
  TavGetLangInfos(infos);
  // The stored language id is preferred; when none is stored, the language now in use is marked
  // instead.
  std::string current = TavGetLangId();
  if (current.empty()) current = TavGetCurLangId();
  for (const LANGINFO& info : infos) {
    auto* item = new QListWidgetItem(QString::fromStdString(info.name + " (" + info.en_name + ")"), languages_);
    item->setData(kLangRole, QString::fromStdString(info.langid));
    item->setData(kTranslatorsRole, QString::fromStdString(info.translators));
    // Matching ignores case. When no id matches, no item is current, so the translators line stays
    // empty and OnOK saves no language.
    if (strcasecmp(info.langid.c_str(), current.c_str()) == 0) languages_->setCurrentItem(item);
  }
  l->addWidget(languages_, 1);
  translators_ = text_label(QString(), lang, "translators");
  l->addWidget(translators_);
  // Rewrites the translators line from the current item's stored names. It is also run once right
  // away, so the starting selection shows them before any change.
  auto show_translators = [this] {
    QListWidgetItem* item = languages_->currentItem();
    translators_->setText(item == nullptr ? QString()
                                          : app_qtext(AppText::kStaticTranslators) + " " +
                                                item->data(kTranslatorsRole).toString());
  };
  connect(languages_, &QListWidget::currentItemChanged, this, show_translators);
  show_translators();
  panes_->addWidget(lang);

  // Log.
  tagTAVLOGOPT log_option{};
  // The struct is zeroed before it is read, so any field the read leaves alone is zero.
  TavGetLogOption(log_option);
  auto* log = new QWidget(panes_);
  auto* g = new QGridLayout(log);
  g->addWidget(text_label(app_qtext(AppText::kLogSize), log, "logSizeLabel"), 0, 0);
  log_size_ = new ui::CIntEdit(log);
  log_size_->setObjectName("logSize");
  log_size_->AddSpin();
  // Size is held to 1–512 and age to 1–7. The stored values are the starting values.
  log_size_->SetRange(1, 512, int(log_option.LogSize));
  g->addWidget(log_size_, 0, 1);
  g->addWidget(text_label(app_qtext(AppText::kLogExpire), log, "logDaysLabel"), 1, 0);
  log_days_ = new ui::CIntEdit(log);
  log_days_->setObjectName("logDays");
  log_days_->AddSpin();
  log_days_->SetRange(1, 7, int(log_option.LogExpire));
  g->addWidget(log_days_, 1, 1);
  load_log_ = new QCheckBox(app_qtext(AppText::kLogLoad), log);
  load_log_->setObjectName("loadLog");
  load_log_->setChecked(log_option.LoadLog != 0);
  g->addWidget(load_log_, 2, 0, 1, 2);
  g->setColumnStretch(0, 1);
  g->setRowStretch(3, 1);
  panes_->addWidget(log);

  // Updates.
  tagTAVUPDATEOPT update_option;
  TavGetUpdateOption(update_option);
  auto* update = new QWidget(panes_);
  auto* u = new QGridLayout(update);
  update_auto_ = new QRadioButton(app_qtext(AppText::kUpdateAuto), update);
  update_auto_->setObjectName("updateAuto");
  u->addWidget(update_auto_, 0, 0);
  update_days_ = new ui::CIntEdit(update);
  update_days_->setObjectName("updateDays");
  update_days_->AddSpin();
  // A stored interval of 0 means the check is off. The Off button is then checked, and the days
  // field starts at 7, because 0 is below its range of 1 to 30.
  update_days_->SetRange(1, 30, update_option.Interval == 0 ? 7 : update_option.Interval);
  u->addWidget(update_days_, 0, 1);
  update_off_ = new QRadioButton(app_qtext(AppText::kUpdateClose), update);
  update_off_->setObjectName("updateOff");
  u->addWidget(update_off_, 1, 0, 1, 2);
  (update_option.Interval == 0 ? update_off_ : update_auto_)->setChecked(true);
  // The days field follows the Auto button: it is disabled now when Off is checked, and every
  // later toggle enables or disables it.
  update_days_->setEnabled(update_auto_->isChecked());
  connect(update_auto_, &QRadioButton::toggled, update_days_, &QWidget::setEnabled);
  u->setColumnStretch(0, 1);
  u->setRowStretch(2, 1);
  panes_->addWidget(update);

  // Connected before show_pane, so the first row change also switches the stack.
  connect(panes_list_, &QListWidget::currentRowChanged, panes_, &QStackedWidget::setCurrentIndex);
  show_pane(first);
  resize(600, 360);
}

// Selecting the row switches the stack through the connection made in the constructor.
void CAppOptDlg::show_pane(Pane pane) { panes_list_->setCurrentRow(int(pane)); }

// Applies all three panes. A language is saved only when the chosen id differs from the current
// one, ignoring case, and then the user gets a notice. The log and update settings are written
// every time.
void CAppOptDlg::OnOK() {
  if (QListWidgetItem* item = languages_->currentItem()) {
    const std::string chosen = item->data(kLangRole).toString().toStdString();
    std::string current = TavGetLangId();
    if (current.empty()) current = TavGetCurLangId();
    if (strcasecmp(chosen.c_str(), current.c_str()) != 0) {
      TavSetLangId(chosen.c_str());
      ui::TavMsgBox(2, app_text(AppText::kStaticLangnote), product_.toUtf8().constData());
    }
  }
  // A freshly zeroed struct is filled from the three controls, so any other field it has is
  // written as zero.
  tagTAVLOGOPT log_option{};
  log_option.LoadLog = load_log_->isChecked() ? 1 : 0;
  log_option.LogSize = uint32_t(log_size_->GetValue());
  log_option.LogExpire = uint32_t(log_days_->GetValue());
  TavSetLogOption(log_option);
  // Off writes an interval of 0; otherwise the days value is written.
  TavSetUpdateInterval(update_off_->isChecked() ? 0 : update_days_->GetValue());
  accept();
}

}  // namespace tav::app
