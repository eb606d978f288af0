// Calibration curve page: reads the controller's capacitance calibration back
// and shows the curve, the controller's own capacitance and range, and the
// loss of capacitance per height step as bars.
#pragma once

#include <QWidget>

#include "uHaldenDrv.h"

class QComboBox;
class QLineEdit;
class QPushButton;
class QCustomPlot;
class QCPGraph;
class QCPBars;

class TFrmHaldenCapPos : public QWidget {
  Q_OBJECT

 public:
  // Only the start of the table is drawn as the curve.
  static constexpr int CurvePoints = 192;

  // Talks to the controller through drv, which must outlive the page.
  explicit TFrmHaldenCapPos(halden::THaldenDrv& drv, QWidget* parent = nullptr);
  // Uses the program's driver (halden::DriverInstance) as it is now;
  // without a driver it behaves as if the controller had no calibration.
  explicit TFrmHaldenCapPos(QWidget* parent = nullptr);

  // Controls, named as on the form.
  QPushButton* btnCapPos = nullptr;
  QLineEdit* edtCapSelf = nullptr;
  QLineEdit* edtCapRange = nullptr;
  QComboBox* cbbPercnet = nullptr;
  QCustomPlot* chtCapPos = nullptr;
  QCPGraph* LsCapPos = nullptr;
  QCPBars* BsCapPos = nullptr;

 public slots:
  void btnCapPosClick();
  void cbbPercnetChange();

 private:
  void BuildLayout();
  void SetUpChart();
  void ClearSeries();
  void ShowNotCalibrated();
  void Redraw();

  TFrmHaldenCapPos(halden::THaldenDrv* drv, QWidget* parent);

  halden::THaldenDrv* drv_ = nullptr;
};
