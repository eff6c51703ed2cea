// The wizard: a modal dialog that shows its pages one at a time in the order they were added,
// with a header band (the active page's title, subtitle and the wizard's picture) and the
// buttons Back, Next, Finish and Cancel, which follow the active page's wizardButtons and
// OnEnableNext. TavUI.
//
// Rules:
// - Next moves to the following page when the active page's OnKillActive and OnWizardNext agree;
//   Back to the page before when its OnWizardBack agrees. The first page has no Back.
// - Next is enabled exactly while the page asks for it (kWizNext) and its OnEnableNext says
//   yes; the wizard asks again after every key and mouse input it sees and every 100 ms.
// - A page with kWizFinish or kWizDisabledFinish shows Finish in Next's place.
// - Cancel, Escape and the title bar's close button ask the page (OnQueryCancel); while
//   DisableClose(true) is in force, Escape and the close button do nothing (Cancel still asks).
// - exec() returns kFinished when Finish ended the wizard, kCancelled otherwise.
#pragma once

#include <QDialog>
#include <QString>
#include <QTimer>
#include <vector>

#include "ui/tav_page.h"

class QLabel;
class QPushButton;
class QStackedWidget;

namespace tav::ui {

class CTavWizard : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kCancelled = 2;
  static constexpr int kFinished = 12325;

  // `caption` names the wizard ("Disk Backup"); the window title is STR_WIZ with it. `picture`
  // is a skin picture shown in the header band. `data` belongs to the caller and outlives the
  // wizard.
  CTavWizard(QWidget* parent, unsigned wizardType, const QString& caption, const char* picture, void* data);

  // Adds a page at the end (the wizard takes ownership).
  void AddPage(CTavPage* page);
  int page_count() const { return int(pages_.size()); }
  CTavPage* page(int index) const { return pages_.at(size_t(index)); }
  int active_index() const { return active_; }
  CTavPage* active_page() const { return active_ < 0 ? nullptr : pages_[size_t(active_)]; }

  unsigned GetWizardType() const { return type_; }
  void* GetWizardData() const { return data_; }
  const QString& GetTitle() const { return title_; }
  const QString& caption() const { return caption_; }
  QFont GetTitleFont() const;

  // Places `page` and shows the header band for it (called as each page becomes active).
  void MovePage(CTavPage* page);
  void DisableClose(bool disable);
  bool close_disabled() const { return close_disabled_; }

  // Buttons as the pages change them.
  void SetWizardButtons(int flags);
  void SetNextText(const QString& text);   // empty: the default "Next >"
  void SetFinishText(const QString& text);  // empty: STR_FINISH
  void EnableFinish(bool enable);
  void EnableCancel(bool enable);
  // Asks the active page again whether Next may be pressed and sets the buttons.
  void update_buttons();

  QPushButton* back_button() const { return back_; }
  QPushButton* next_button() const { return next_; }
  QPushButton* finish_button() const { return finish_; }
  QPushButton* cancel_button() const { return cancel_; }

  // What the buttons do (tests and pages press them through these).
  void press_next();
  void press_back();
  void press_finish();
  void press_cancel();

  // Shows the first page and runs the wizard modally.
  int exec() override;
  // Shows the first page (for a wizard shown without exec()).
  void start();

 protected:
  void reject() override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void activate(int index);
  // Ends the wizard as cancelled when the active page agrees.
  void query_cancel();

  unsigned type_;
  void* data_;
  QString caption_;
  QString title_;
  std::vector<CTavPage*> pages_;
  int active_ = -1;
  int flags_ = kWizBack | kWizNext;
  bool finish_enabled_ = true;
  bool close_disabled_ = false;
  bool ending_ = false;

  QWidget* header_ = nullptr;
  QLabel* header_title_ = nullptr;
  QLabel* header_subtitle_ = nullptr;
  QLabel* header_picture_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  QPushButton* back_ = nullptr;
  QPushButton* next_ = nullptr;
  QPushButton* finish_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QTimer recheck_;
};

}  // namespace tav::ui
