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

// Uses the program's driver (halden::DriverInstance) as it is when the page is
// created; without a driver the page behaves as if the controller had no
// calibration.
class TFrmHaldenCapPos : public QWidget {
  Q_OBJECT

 public:
  // Only the start of the table is drawn as the curve.
  static constexpr int CurvePoints = 192;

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

  halden::THaldenDrv* drv_ = nullptr;
};
