// A command button of the main window's pages: an icon, a title and, below it, a note that says
// what the command does. Hovering draws a rounded highlight; a disabled one is greyed and keeps
// its tooltip (which says why it is not available). TavUI.
#pragma once

#include <QAbstractButton>
#include <QIcon>

#include "ui/painted_texts.h"

namespace tav::ui {

class CCmdBtn : public QAbstractButton, public PaintedTexts {
  Q_OBJECT
 public:
  CCmdBtn(const QIcon& icon, const QString& title, const QString& note, QWidget* parent = nullptr);

  const QString& note() const { return note_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  std::vector<PaintedText> painted_texts() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QFont title_font() const;
  QRect title_room(int width) const;
  QRect note_room(int width, int height) const;
  int note_height(int width) const;

  QString note_;
  bool hot_ = false;
};

}  // namespace tav::ui
