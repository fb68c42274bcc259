#include "manager/ScrollWindow.h"

#include <QApplication>
#include <QEvent>
#include <QScrollBar>
#include <QStyle>
#include <QWheelEvent>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace manager {

namespace {

constexpr int kWheelDelta = 120;
constexpr int kPageScroll = -1;  // the system's "one screen per notch"

// a * b / c rounded to the nearest integer, halves away from zero, as the
// platform's MulDiv computes the wheel's steps.
int MulDiv(int a, int b, int c) {
  const std::int64_t product = static_cast<std::int64_t>(a) * b;
  const std::int64_t half = (c < 0 ? -c : c) / 2;
  const bool negative = (product < 0) != (c < 0);
  const std::int64_t magnitude = ((product < 0 ? -product : product) + half) / (c < 0 ? -c : c);
  return static_cast<int>(negative ? -magnitude : magnitude);
}

int ClampToInt(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
}

// One direction of a scroll code, from the current position.
std::int64_t Requested(int request, std::int64_t position, int line, int page, int track) {
  switch (request) {
    case SB_LINEUP: return position - line;
    case SB_LINEDOWN: return position + line;
    case SB_PAGEUP: return position - page;
    case SB_PAGEDOWN: return position + page;
    case SB_THUMBTRACK: return track;
    case SB_TOP: return 0;
    case SB_BOTTOM: return INT_MAX;  // clamped to the last position later
    default: return position;        // SB_THUMBPOSITION, SB_ENDSCROLL, others
  }
}

}  // namespace

ScrollWindow::ScrollWindow(QWidget* parent) : QWidget(parent) {
  viewport_ = new QWidget(this);
  viewport_->setObjectName(QStringLiteral("viewport"));
  vbar_ = new QScrollBar(Qt::Vertical, this);
  vbar_->setObjectName(QStringLiteral("verticalBar"));
  vbar_->hide();
  vbar_->installEventFilter(this);
  connect(vbar_, &QScrollBar::actionTriggered, this, &ScrollWindow::OnBarAction);
  SetScrollMetrics(QSize(0, 0));
}

void ScrollWindow::SetBackground(const QColor& colour) {
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, colour);
  setPalette(palette);
  setAutoFillBackground(true);
}

void ScrollWindow::SetScrollMetrics(QSize total, QSize page, QSize line) {
  total_ = total;
  page_ = page;
  line_ = line;
  if (page_.width() == 0) page_.setWidth(total_.width() / 10);
  if (page_.height() == 0) page_.setHeight(total_.height() / 10);
  if (line_.width() == 0) line_.setWidth(page_.width() / 10);
  if (line_.height() == 0) line_.setHeight(page_.height() / 10);
  UpdateBars();
}

bool ScrollWindow::VerticalBarShown() const { return !vbar_->isHidden(); }

int ScrollWindow::BarExtent() const { return style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, vbar_); }

int ScrollWindow::VerticalLimit() const { return VerticalBarShown() ? vbar_->maximum() : 0; }

void ScrollWindow::PlaceViewport() {
  const int extent = BarExtent();
  const int barWidth = VerticalBarShown() ? extent : 0;
  viewport_->setGeometry(0, 0, std::max(0, width() - barWidth), height());
  vbar_->setGeometry(width() - extent, 0, extent, height());
}

void ScrollWindow::UpdateBars() {
  if (updating_) return;
  updating_ = true;
  const int extent = BarExtent();
  // The size without bars: the viewport plus the bar it gave room to.
  const QSize trueClient = size();
  const QSize client(width() - (VerticalBarShown() ? extent : 0), height());
  if (trueClient.width() <= extent || trueClient.height() <= extent) {
    if (client.width() > 0 && client.height() > 0) {
      vbar_->hide();
      PlaceViewport();
    }
    updating_ = false;
    return;
  }

  QSize range = total_ - trueClient;
  QPoint target = position_;
  bool needH = range.width() > 0;
  if (!needH) target.setX(0);
  else range.rheight() += extent;
  const bool needV = range.height() > 0;
  if (!needV) target.setY(0);
  else range.rwidth() += extent;
  if (needV && !needH && range.width() > 0) {
    needH = true;
    range.rheight() += extent;
  }
  if (range.width() > 0 && target.x() >= range.width()) target.setX(range.width());
  if (range.height() > 0 && target.y() >= range.height()) target.setY(range.height());
  // The horizontal bar is never shown, but the room it would take is left,
  // as the window's own bars would.
  const int clientHeight = trueClient.height() - (needH ? extent : 0);

  // The bar's range first, so the scroll below is clamped by the new limit.
  vbar_->setVisible(needV);
  if (needV) {
    vbar_->setRange(0, std::max(0, total_.height() - clientHeight));
    vbar_->setPageStep(clientHeight);
    vbar_->setSingleStep(std::max(1, line_.height()));
  }
  PlaceViewport();
  ScrollToPosition(target);
  updating_ = false;
}

void ScrollWindow::ScrollToPosition(QPoint target) {
  // No horizontal bar, so x stays 0.
  const int y = std::clamp(target.y(), 0, VerticalLimit());
  const int dy = position_.y() - y;
  position_ = QPoint(0, y);
  if (VerticalBarShown()) vbar_->setValue(y);
  if (dy == 0) return;
  if (viewport_->isVisible()) {
    viewport_->scroll(0, dy);
  } else {
    // QWidget::scroll leaves the children of a hidden widget where they are.
    for (QObject* child : viewport_->children()) {
      if (auto* widget = qobject_cast<QWidget*>(child)) widget->move(widget->pos() + QPoint(0, dy));
    }
  }
}

bool ScrollWindow::ScrollByOffset(int dx, int dy, bool doScroll) {
  (void)dx;  // no horizontal bar, so a horizontal offset counts as 0
  if (!VerticalBarShown()) dy = 0;
  const int y = ClampToInt(std::clamp<std::int64_t>(static_cast<std::int64_t>(position_.y()) + dy, 0,
                                                    VerticalLimit()));
  if (y == position_.y()) return false;
  if (doScroll) ScrollToPosition(QPoint(0, y));
  return true;
}

bool ScrollWindow::ScrollByCode(int code, bool doScroll) {
  const int horizontal = code & 0xFF;
  const int vertical = (code >> 8) & 0xFF;
  std::int64_t x = position_.x();
  std::int64_t y = position_.y();
  if (horizontal != kNoRequest) x = Requested(horizontal, x, line_.width(), page_.width(), 0);
  if (vertical != kNoRequest) y = Requested(vertical, y, line_.height(), page_.height(), vbar_->sliderPosition());
  const bool scrolled =
      ScrollByOffset(ClampToInt(x - position_.x()), ClampToInt(y - position_.y()), doScroll);
  if (scrolled && doScroll) repaint();
  return scrolled;
}

bool ScrollWindow::OnMouseWheel(Qt::KeyboardModifiers modifiers, int delta) {
  if (modifiers & (Qt::ShiftModifier | Qt::ControlModifier)) return false;
  if (!VerticalBarShown()) return false;
  // Qt keeps the desktop's setting and tells of changes itself, so it is
  // read on every notch instead of being cached here.
  const int offset = WheelOffset(delta, QApplication::wheelScrollLines(), page_.height(), line_.height());
  const bool scrolled = ScrollByOffset(0, offset, true);
  if (scrolled) repaint();
  return scrolled;
}

int ScrollWindow::WheelOffset(int delta, int linesPerNotch, int pageHeight, int lineHeight) {
  const int steps = MulDiv(-delta, linesPerNotch, kWheelDelta);
  if (linesPerNotch == kPageScroll || steps == -1) return delta > 0 ? -pageHeight : pageHeight;
  // Only the downward step is capped.
  return ClampToInt(std::min<std::int64_t>(static_cast<std::int64_t>(steps) * lineHeight, pageHeight));
}

void ScrollWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  PlaceViewport();
  UpdateBars();
}

void ScrollWindow::wheelEvent(QWheelEvent* event) {
  event->setAccepted(OnMouseWheel(event->modifiers(), event->angleDelta().y()));
}

bool ScrollWindow::eventFilter(QObject* watched, QEvent* event) {
  // The wheel over the bar follows the window's rule, not the bar's own.
  if (watched == vbar_ && event->type() == QEvent::Wheel) {
    wheelEvent(static_cast<QWheelEvent*>(event));
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void ScrollWindow::OnBarAction(int action) {
  int code = -1;
  switch (action) {
    case QAbstractSlider::SliderSingleStepAdd: code = SB_LINEDOWN; break;
    case QAbstractSlider::SliderSingleStepSub: code = SB_LINEUP; break;
    case QAbstractSlider::SliderPageStepAdd: code = SB_PAGEDOWN; break;
    case QAbstractSlider::SliderPageStepSub: code = SB_PAGEUP; break;
    case QAbstractSlider::SliderToMinimum: code = SB_TOP; break;
    case QAbstractSlider::SliderToMaximum: code = SB_BOTTOM; break;
    case QAbstractSlider::SliderMove: code = SB_THUMBTRACK; break;
    default: return;
  }
  ScrollByCode(kNoRequest | (code << 8), true);
  // The bar applies its own step after this; ours stands instead.
  vbar_->setSliderPosition(position_.y());
}

}  // namespace manager
