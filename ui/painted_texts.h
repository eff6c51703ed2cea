// Widgets that paint their own texts say where each text goes and how much room it needs, so
// that a window can be checked for texts that are cut off (the GUI tests do, at every size they
// show a window in). TavUI.
#pragma once

#include <QRect>
#include <QSize>
#include <QString>
#include <vector>

namespace tav::ui {

struct PaintedText {
  QString text;
  QRect room;    // where it is drawn, in the widget's coordinates
  QSize needed;  // the room it needs (for wrapped text: at the room's width)
};

class PaintedTexts {
 public:
  virtual ~PaintedTexts() = default;
  virtual std::vector<PaintedText> painted_texts() const = 0;
};

}  // namespace tav::ui
