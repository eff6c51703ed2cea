// The welcome page.
#include "app/begin_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/app_texts.h"
#include "ui/skin.h"
#include "ui/tav_wizard.h"
#include "ui/ui_texts.h"

namespace tav::app {

namespace {

// Width in pixels of the picture column on the left.
constexpr int kPictureWidth = 175;

// The picture, stretched to the page's height.
class WelcomePicture : public QLabel {
 public:
  // A fixed width, and a vertical policy of Ignored, so the picture never sets the page's height
  // and only fills whatever height the layout gives it.
  explicit WelcomePicture(QWidget* parent) : QLabel(parent) {
    setFixedWidth(kPictureWidth);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Ignored);
  }

 protected:
  // The picture is fetched again at the label's current size on every resize, which is how it
  // follows the page's height.
  void resizeEvent(QResizeEvent*) override { setPixmap(ui::skin::picture("wizard_welcome", size())); }
};

}  // namespace

CBeginPage::CBeginPage(const QString& description, QWidget* parent) : CTavPage(parent) {
  // The welcome page shows only the Next button.
  wizardButtons = ui::kWizNext;
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(new WelcomePicture(this));
  auto* texts = new QVBoxLayout;
  texts->setContentsMargins(20, 20, 20, 16);
  texts->setSpacing(14);
  welcome_ = new QLabel(this);
  welcome_->setObjectName("welcome");
  welcome_->setWordWrap(true);
  texts->addWidget(welcome_);
  auto* text = new QLabel(description, this);
  text->setObjectName("description");
  text->setWordWrap(true);
  texts->addWidget(text);
  texts->addStretch(1);
  auto* next = new QLabel(app_qtext(AppText::kClickNextContinue), this);
  next->setObjectName("clickNext");
  next->setWordWrap(true);
  texts->addWidget(next);
  row->addLayout(texts, 1);
}

// The wizard's title and title font are read when the page becomes active, since GetWizard gives
// the wizard the page was added to. The welcome text uses the title font enlarged 1.3 times, so 10
// points becomes 13.
void CBeginPage::OnSetActive() {
  ui::CTavWizard* wizard = GetWizard();
  QFont f = wizard->GetTitleFont();
  f.setPointSizeF(f.pointSizeF() * 1.3);
  welcome_->setFont(f);
  welcome_->setText(ui::qformat(app_text(AppText::kWelcome), wizard->GetTitle().toUtf8().constData()));
}

}  // namespace tav::app
