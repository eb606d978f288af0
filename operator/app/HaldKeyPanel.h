// One key tile of the remote front panel: a coloured panel with a raised
// bevel that looks lowered while it is held, and that reports press and
// release with the controller's key code it carries.
#pragma once

#include <QFrame>
#include <QString>

namespace halden {

class THaldKeyPanel : public QFrame {
  Q_OBJECT

 public:
  THaldKeyPanel(const QString& caption, int tag, const QColor& color, QWidget* parent = nullptr);

  int Tag() const { return tag_; }
  QString Caption() const { return caption_; }
  bool IsLowered() const { return frameShadow() == QFrame::Sunken; }
  // Greyed while the controller does not answer; the key still works, so a
  // key held when the link drops is released all the same.
  void SetDimmed(bool dimmed);
  bool IsDimmed() const { return dimmed_; }

 signals:
  void HaldKeyMouseDown(THaldKeyPanel* key);
  void HaldKeyMouseUp(THaldKeyPanel* key);
  void HaldKeyMouseLeave(THaldKeyPanel* key);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QString caption_;
  int tag_;
  bool dimmed_ = false;
};

}  // namespace halden
