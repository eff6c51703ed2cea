// A page of a wizard (CTavWizard): its header title and subtitle, the wizard buttons it wants
// while it is active, and the steps the wizard asks it about. TavUI.
#pragma once

#include <QString>
#include <QWidget>

namespace tav::ui {

class CTavWizard;

// The wizard buttons a page wants (`wizardButtons`).
enum WizardButtons : int {
  kWizBack = 1,
  kWizNext = 2,
  kWizFinish = 4,          // Finish stands in Next's place
  kWizDisabledFinish = 8,  // Finish stands in Next's place, disabled
};

class CTavPage : public QWidget {
  Q_OBJECT
 public:
  explicit CTavPage(QWidget* parent = nullptr);

  // The page's header; a page without a title (a welcome page) has no header band.
  void SetHeader(const QString& title, const QString& subtitle);
  const QString& header_title() const { return title_; }
  const QString& header_subtitle() const { return subtitle_; }

  // Back and Next (3) unless a page says otherwise (Next only on a first page, Finish on a
  // last one). Read by the wizard each time the page becomes active.
  int wizardButtons = kWizBack | kWizNext;

  // The wizard the page was added to; null before.
  CTavWizard* GetWizard() const { return wizard_; }

  // Called as the page becomes active. The wizard has placed the page and set its buttons.
  virtual void OnSetActive() {}
  // Called before the page is left by Next; false keeps the page (input refused).
  virtual bool OnKillActive() { return true; }
  // Next was pressed (after OnKillActive): 0 goes on to the next page, -1 stays.
  virtual int OnWizardNext() { return 0; }
  // Back was pressed: 0 goes back to the page before, -1 stays.
  virtual int OnWizardBack() { return 0; }
  // Finish was pressed: true ends the wizard.
  virtual bool OnWizardFinish() { return true; }
  // Cancel (or the title bar's close) was pressed: true ends the wizard.
  virtual bool OnQueryCancel() { return true; }
  // Whether Next may be pressed now. The wizard asks again whenever the page may have changed
  // (after every input and on a short timer), so a page enables Next simply by returning true
  // once its input is complete and never enables or disables the button itself.
  virtual bool OnEnableNext() { return true; }

 private:
  friend class CTavWizard;
  CTavWizard* wizard_ = nullptr;
  QString title_;
  QString subtitle_;
};

}  // namespace tav::ui
