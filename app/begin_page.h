// The welcome page every wizard starts with: a picture down the left, "Welcome to the ..."
// with the wizard's name, what the wizard does, and how to go on. The main program (TavWin).
#pragma once

#include "ui/tav_page.h"

class QLabel;

namespace tav::app {

class CBeginPage : public ui::CTavPage {
  Q_OBJECT
 public:
  explicit CBeginPage(const QString& description, QWidget* parent = nullptr);
  void OnSetActive() override;

 private:
  QLabel* welcome_;
};

}  // namespace tav::app
