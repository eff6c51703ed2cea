// The programs' one look: the colours of the frames, partitions and panels, the style sheet
// that gives the standard Qt widgets the flat, rounded look of the suite's controls, and the
// pictures (SVG resources) of the menus, pages and wizards. Windows keep the desktop's own title
// bar; the skin paints only their insides. TavUI.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

class QApplication;

namespace tav::ui::skin {

// Frames and bands.
inline const QColor kFrameBlue{59, 178, 234};
inline const QColor kFrameLight{157, 217, 245};
inline const QColor kClientBorder{111, 118, 125};
inline const QColor kButtonBand{240, 240, 240};
inline const QColor kPanelTop{64, 126, 190};
inline const QColor kPanelBottom{104, 213, 220};

// Partitions (the resize control and the disk picture share them).
inline const QColor kPictureBackground{128, 128, 64};
inline const QColor kNewPictureFill{0, 128, 128};
inline const QColor kPrimaryTitle{0, 0, 255};
inline const QColor kLogicalTitle{0, 0, 128};
inline const QColor kPartitionBody{236, 232, 216};
inline const QColor kPartitionBodySelected{184, 180, 164};
inline const QColor kExtendedBody{0, 128, 0};
inline const QColor kExtendedBodySelected{0, 192, 0};
inline const QColor kUsedSpace{248, 248, 186};
inline const QColor kFreeSpace{255, 255, 255};

// Installs the style sheet and the resources on the application. Call once, after the
// QApplication exists and before the first window is made.
void apply(QApplication* app);

// The picture `name` (a file of the skin without ".svg": "disk", "partition", "backup", ...)
// as an icon, or drawn at `size` device-independent pixels. A missing name gives an empty icon
// or a transparent picture (and a trace).
QIcon icon(const char* name);
QPixmap picture(const char* name, QSize size);

// The program's icon, shown in every window's title bar and in the tray.
QIcon app_icon();

}  // namespace tav::ui::skin
