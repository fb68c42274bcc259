#include "manager/SvgIcon.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace manager {

QIcon SvgIcon(const QString& resource, std::initializer_list<int> sides) {
  QSvgRenderer renderer(resource);
  QIcon icon;
  for (const int side : sides) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace manager
