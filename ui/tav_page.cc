// A wizard page.
#include "ui/tav_page.h"

namespace tav::ui {

CTavPage::CTavPage(QWidget* parent) : QWidget(parent) { setObjectName("wizardPage"); }

// Only stores the texts; the page is not repainted or laid out here.
void CTavPage::SetHeader(const QString& title, const QString& subtitle) {
  title_ = title;
  subtitle_ = subtitle;
}

}  // namespace tav::ui
