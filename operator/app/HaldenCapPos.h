// Calibration curve page: reads the controller's capacitance calibration back
// and shows the curve, the controller's own capacitance and range, and the
// loss of capacitance per height step as bars.
#pragma once

#include <QWidget>
#include <cstdint>
#include <vector>

#include "uHaldenDrv.h"

class QAction;
class QComboBox;
class QLineEdit;
class QPushButton;
class QCustomPlot;
class QCPGraph;
class QCPBars;

namespace halden {

class THaldChartMeasure;
class THaldChartTools;

class TFrmHaldenCapPos : public QWidget {
  Q_OBJECT

 public:
  // Only the start of the table is drawn as the curve.
  static constexpr int CurvePoints = 192;

  // Talks to the controller through drv, which must outlive the page.
  explicit TFrmHaldenCapPos(THaldenDrv& drv, QWidget* parent = nullptr);

  // Controls, named as on the form.
  QPushButton* btnCapPos() const { return FBtnCapPos; }
  QLineEdit* edtCapSelf() const { return FEdtCapSelf; }
  QLineEdit* edtCapRange() const { return FEdtCapRange; }
  QComboBox* cbbPercnet() const { return FCbbPercnet; }
  QPushButton* btnSaveTable() const { return FBtnSaveTable; }
  QPushButton* btnSaveChart() const { return FBtnSaveChart; }
  QCustomPlot* chtCapPos() const { return FChtCapPos; }
  QCPGraph* LsCapPos() const { return FLsCapPos; }
  QCPBars* BsCapPos() const { return FBsCapPos; }
  // A saved curve laid over the live one for comparison (empty until one is).
  QCPGraph* LsSavedCurve() const { return FLsSavedCurve; }
  THaldChartTools* CurveTools() const { return FCurveTools; }
  THaldChartMeasure* CurveMeasure() const { return FCurveMeasure; }
  QAction* actOpenTable() const { return FActOpenTable; }
  QAction* actOverlayTable() const { return FActOverlayTable; }
  QAction* actSaveVisibleTable() const { return FActSaveVisibleTable; }

  // The table read by the last "标定曲线" as CSV: a header line, then index,
  // position in micrometres and capacitance of every entry (visibleOnly: of
  // the entries whose position the chart shows).
  QByteArray TableCsv(bool visibleOnly = false) const;
  // Write the table or the chart; a failure is shown in a message box and
  // false returned.
  bool SaveTable(const QString& path, bool visibleOnly = false);
  // Shows a table saved earlier, marked as that file, or lays its curve over
  // the one shown. A file this page did not write is refused with a message
  // and false returned.
  bool OpenTable(const QString& path);
  bool OverlayTable(const QString& path);
  bool SaveChartAs(const QString& path);

 signals:
  // The operator chose a step item (not typed text).
  void StepChosen(int stepMm);
  // A read started by btnCapPosClick has shown what the driver holds (or
  // said that the controller is not calibrated).
  void TablesRead();

 public slots:
  // Sends the three calibration queries 50 ms apart and then shows what the
  // driver holds, from timers: the window keeps painting meanwhile. A click
  // while a read is under way is not a second read.
  void btnCapPosClick();
  void cbbPercnetChange();
  void btnSaveTableClick();
  void btnSaveChartClick();
  void OpenTableClick();
  void OverlayTableClick();
  void SaveVisibleTableClick();
  // Shows the item of a step chosen earlier (from the settings); draws nothing.
  void SelectStep(int stepMm);

 private:
  void BuildLayout();
  void SetUpChart();
  void SetUpChartTools();
  void FitAxes();
  void ShowCurve();
  void ClearSeries();
  void ShowNotCalibrated();
  void Redraw();
  // The last step of a read: the tables and values as the driver holds them.
  void ShowReadTables();

  THaldenDrv& FDrv;
  bool FReading = false;  // btnCapPosClick's queries are under way
  // The tables as the last read found them (empty before the first read).
  std::vector<std::int32_t> FPositions;
  std::vector<std::int32_t> FCapacitances;

  QPushButton* FBtnCapPos = nullptr;
  QLineEdit* FEdtCapSelf = nullptr;
  QLineEdit* FEdtCapRange = nullptr;
  QComboBox* FCbbPercnet = nullptr;
  QPushButton* FBtnSaveTable = nullptr;
  QPushButton* FBtnSaveChart = nullptr;
  QCustomPlot* FChtCapPos = nullptr;
  QCPGraph* FLsCapPos = nullptr;
  QCPBars* FBsCapPos = nullptr;
  QCPGraph* FLsSavedCurve = nullptr;
  THaldChartTools* FCurveTools = nullptr;
  THaldChartMeasure* FCurveMeasure = nullptr;
  QAction* FActOpenTable = nullptr;
  QAction* FActOverlayTable = nullptr;
  QAction* FActSaveVisibleTable = nullptr;
};

}  // namespace halden
