// The main window's side panel: a blue gradient with one item per topic (icon and text), the
// item under the mouse highlighted, the chosen one marked, and a picture at the bottom. A click
// (or Enter on the focused panel) reports the item's index. TavUI.
#pragma once

#include <QIcon>
#include <QString>
#include <QWidget>
#include <vector>

#include "ui/painted_texts.h"

namespace tav::ui {

class CTavPanel : public QWidget, public PaintedTexts {
  Q_OBJECT
 public:
  static constexpr int kWidth = 240;

  explicit CTavPanel(QWidget* parent = nullptr);

  // Appends an item; its index is the number of items before it.
  void AddItem(const QString& text, const QIcon& icon);
  int item_count() const { return int(items_.size()); }
  QRect GetItemRect(int index) const;
  // Marks the chosen item (the topic shown) and repaints.
  void set_current(int index);
  int current() const { return current_; }
  int hot() const { return hot_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  std::vector<PaintedText> painted_texts() const override;

 signals:
  void item_clicked(int index);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  int item_height() const;
  int item_at(QPoint pos) const;
  void set_hot(int index);
  QRect text_room(int index) const;

  struct Item {
    QString text;
    QIcon icon;
  };
  std::vector<Item> items_;
  int hot_ = -1;
  int current_ = -1;
};

}  // namespace tav::ui
