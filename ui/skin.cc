// The skin: style sheet and pictures from the library's resources.
#include "ui/skin.h"

#include <QApplication>
#include <QFile>
#include <QPainter>
#include <QSvgRenderer>
#include <algorithm>
#include <mutex>

#include "core/trace.h"

// The resource file of this library; a static library's resources are registered by hand, once.
static void init_tavui_resources() {
  static std::once_flag once;
  std::call_once(once, [] { Q_INIT_RESOURCE(tavui); });
}

namespace tav::ui::skin {

namespace {

QString resource_path(const char* name) { return QStringLiteral(":/tavui/images/") + QString::fromUtf8(name) + ".svg"; }

}  // namespace

void apply(QApplication* app) {
  init_tavui_resources();
  QFile sheet(QStringLiteral(":/tavui/skin.qss"));
  if (sheet.open(QIODevice::ReadOnly)) {
    app->setStyleSheet(QString::fromUtf8(sheet.readAll()));
  } else {
    TAV_TRACE(1, 0, "the skin's style sheet is missing");
  }
  app->setWindowIcon(app_icon());
}

QPixmap picture(const char* name, QSize size) {
  init_tavui_resources();
  const qreal ratio = qApp != nullptr ? qApp->devicePixelRatio() : 1.0;
  QPixmap pixmap(size * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QSvgRenderer renderer(resource_path(name));
  if (!renderer.isValid()) {
    TAV_TRACE(1, 0, "the skin has no picture \"%s\"", name);
    return pixmap;
  }
  // A picture keeps its proportions and covers the size asked for (cut at the sides if need be).
  const QSizeF box = renderer.viewBoxF().size().isEmpty() ? QSizeF(size) : renderer.viewBoxF().size();
  const qreal scale = std::max(size.width() / box.width(), size.height() / box.height());
  const QSizeF drawn = box * scale;
  QPainter painter(&pixmap);
  renderer.render(&painter, QRectF(QPointF((size.width() - drawn.width()) / 2, (size.height() - drawn.height()) / 2), drawn));
  return pixmap;
}

QIcon icon(const char* name) {
  QIcon result;
  for (int side : {16, 24, 32, 48}) result.addPixmap(picture(name, QSize(side, side)));
  return result;
}

QIcon app_icon() { return icon("tavwin"); }

}  // namespace tav::ui::skin
