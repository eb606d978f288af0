#include "HaldKeyPanel.h"

#include <QMouseEvent>
#include <QPainter>

namespace halden {

THaldKeyPanel::THaldKeyPanel(const QString& caption, int tag, const QColor& color, QWidget* parent)
    : QFrame(parent), caption_(caption), tag_(tag) {
  setFrameShape(QFrame::Panel);
  setFrameShadow(QFrame::Raised);
  setLineWidth(1);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, color);
  pal.setColor(QPalette::WindowText, Qt::black);
  setPalette(pal);
}

void THaldKeyPanel::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  QPainter painter(this);
  painter.setFont(font());
  painter.setPen(palette().color(QPalette::WindowText));
  // A caption too wide for the tile (English) breaks between words.
  painter.drawText(contentsRect(), Qt::AlignCenter | Qt::TextWordWrap, caption_);
  if (dimmed_) painter.fillRect(rect(), QColor(128, 128, 128, 150));
}

void THaldKeyPanel::SetDimmed(bool dimmed) {
  if (dimmed == dimmed_) return;
  dimmed_ = dimmed;
  update();
}

void THaldKeyPanel::mousePressEvent(QMouseEvent* event) {
  // Any button presses the key; the tile keeps the mouse until release, so
  // the release is reported even after the pointer has left it.
  setFrameShadow(QFrame::Sunken);
  emit HaldKeyMouseDown(this);
  event->accept();
}

void THaldKeyPanel::mouseReleaseEvent(QMouseEvent* event) {
  setFrameShadow(QFrame::Raised);
  emit HaldKeyMouseUp(this);
  event->accept();
}

void THaldKeyPanel::mouseMoveEvent(QMouseEvent* event) {
  // While the tile holds the mouse no leave event arrives before release;
  // leaving the tile still has to restore its look.
  if (IsLowered() && !rect().contains(event->position().toPoint())) {
    setFrameShadow(QFrame::Raised);
    emit HaldKeyMouseLeave(this);
  }
  event->accept();
}

void THaldKeyPanel::leaveEvent(QEvent* event) {
  setFrameShadow(QFrame::Raised);
  emit HaldKeyMouseLeave(this);
  QFrame::leaveEvent(event);
}

}  // namespace halden
