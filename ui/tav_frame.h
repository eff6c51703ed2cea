// The main windows' frame: a resizable top-level window with the desktop's title bar and its
// three title buttons, a minimum size, and a white content area. TavUI.
#pragma once

#include <QMainWindow>

namespace tav::ui {

class CTavFrame : public QMainWindow {
  Q_OBJECT
 public:
  // The smallest size the frame can be given.
  static constexpr int kMinWidth = 300;
  static constexpr int kMinHeight = 260;

  explicit CTavFrame(QWidget* parent = nullptr);

  // The content rectangle (the central widget's area), in the frame's coordinates.
  QRect GetClientPos() const;
  // Title button `index`: 0 minimise, 1 maximise, 2 close. Minimise and maximise are removed
  // from or given back to the title bar; a disabled close refuses to close the window (the
  // title bar's button and the window manager's close alike). Any other index changes nothing.
  void DisableTitleBtn(unsigned index, bool disable);
  bool title_button_disabled(unsigned index) const;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  bool disabled_[3] = {false, false, false};
};

}  // namespace tav::ui
