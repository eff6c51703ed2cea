// The main windows' frame.
#include "ui/tav_frame.h"

#include <QCloseEvent>

#include "ui/skin.h"

namespace tav::ui {

CTavFrame::CTavFrame(QWidget* parent) : QMainWindow(parent) {
  setMinimumSize(kMinWidth, kMinHeight);
  setWindowIcon(skin::app_icon());
}

QRect CTavFrame::GetClientPos() const {
  // Before a central widget is set, the whole frame counts as content.
  return centralWidget() != nullptr ? centralWidget()->geometry() : rect();
}

// disabled_ tracks the state per button, so asking for the current state again returns before the
// flags change and the window is hidden and shown.
void CTavFrame::DisableTitleBtn(unsigned index, bool disable) {
  if (index > 2) return;
  if (disabled_[index] == disable) return;
  disabled_[index] = disable;
  const bool was_visible = isVisible();
  switch (index) {
    case 0: setWindowFlag(Qt::WindowMinimizeButtonHint, !disable); break;
    case 1: setWindowFlag(Qt::WindowMaximizeButtonHint, !disable); break;
    case 2: setWindowFlag(Qt::WindowCloseButtonHint, !disable); break;
  }
  // Changing the flags of a shown window hides it; show it again as it was.
  if (was_visible) show();
}

// Indexes above 2 report not disabled, matching DisableTitleBtn ignoring them.
bool CTavFrame::title_button_disabled(unsigned index) const { return index <= 2 && disabled_[index]; }

void CTavFrame::closeEvent(QCloseEvent* event) {
  // Refuses every close while the close button is disabled, not only the title bar's.
  if (disabled_[2]) {
    event->ignore();
    return;
  }
  QMainWindow::closeEvent(event);
}

}  // namespace tav::ui
