// Icons drawn from the SVG resources compiled into the program, rendered
// here at each size, so that no icon-engine plugin is needed at run time.
// UI thread only (it paints).
#pragma once

#include <QIcon>
#include <QString>
#include <initializer_list>

namespace manager {

// resource: a Qt resource path (":/vexaro/pause.svg"); sides: the square
// sizes in pixels the icon holds.
QIcon SvgIcon(const QString& resource, std::initializer_list<int> sides);

}  // namespace manager
