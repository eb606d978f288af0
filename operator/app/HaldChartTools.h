// Measuring on a chart, as both pages do it: cursors A and B with a read-out
// of their samples and the differences, zoom and pan through the chart
// library's own interactions, "fit all", "follow latest" while data streams,
// a locked value range, and a pause that keeps every sample but holds the view.
#pragma once

#include <QList>
#include <QObject>
#include <QPoint>
#include <QSharedPointer>
#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <optional>

class QAction;
class QCustomPlot;
class QCPGraph;
class QCPItemStraightLine;
class QCPItemText;
class QCPItemTracer;
class QCPRange;
class QCPAxisTickerDateTime;

namespace halden {

enum class TChartCursor { A = 0, B = 1 };

struct TChartSample {
  double key = 0;
  double value = 0;
};

// How the read-out names and writes keys and values.
struct TChartReadOutText {
  std::function<QString(double key)> key;         // a cursor's key
  std::function<QString(double delta)> keyDelta;  // B's key minus A's
  QString keyDeltaName;                           // "Δt"
  QString valueDeltaName;                         // "Δ capacitance"
};

// The sample of the graph nearest to key whose value is a number: a gap (a
// point whose value is NaN) is never a cursor's sample. Empty without one.
std::optional<TChartSample> NearestSample(const QCPGraph& graph, double key);

class THaldChartTools : public QObject {
  Q_OBJECT

 public:
  // Works on chart and measures on graph (both outlive this object, which
  // the chart owns). streaming: data arrives while the chart is shown, so
  // following the latest data and pausing are offered.
  THaldChartTools(QCustomPlot* chart, QCPGraph* graph, TChartReadOutText text, bool streaming);

  // Another chart (a second series over the same keys) shows the same key
  // range; its values are fitted with the main chart's.
  void LinkKeys(QCustomPlot* other);
  // Another chart's tools over the same keys (the page's second chart):
  // a zoom or pan on either chart moves both, and following and pause are
  // the same for both; each keeps its own cursors, read-out and values.
  void JoinWith(THaldChartTools& other);
  // Replaces how "fit all" fits the axes (the default rescales to the data
  // with a little room around it).
  void SetFit(std::function<void()> fit) { fit_ = std::move(fit); }

  bool FollowLatest() const { return follow_; }
  bool LockY() const { return lockY_; }
  bool Paused() const { return paused_; }
  void SetFollowLatest(bool on);
  void SetLockY(bool on);
  void SetPaused(bool on);

  // Places a cursor on the sample nearest key; false (and the cursor is
  // removed) when the graph has no sample to place it on.
  bool PlaceCursor(TChartCursor cursor, double key);
  void ClearCursors();
  std::optional<TChartSample> CursorSample(TChartCursor cursor) const;
  // What the chart shows beside the cursors, one line per cursor and one of
  // the differences; empty with no cursor.
  QString ReadOut() const;

  // Marks what the chart shows as read from a file (its name), or live (empty).
  void SetSourceMark(const QString& text);
  QString SourceMark() const;

  // The graph's data changed: fits to the latest data when following, keeps
  // the cursors on their samples and replots; while paused, nothing moves.
  void DataChanged();
  // A new run: no cursors, following, not paused.
  void Reset();
  void FitAll();
  // factor > 1 zooms in around the middle of the key range; a zoom the
  // operator makes stops following.
  void ZoomKeys(double factor);
  void PanKeys(double fractionOfRange);
  QCPRange VisibleKeys() const;

  QAction* actFitAll() const { return actFitAll_; }
  QAction* actFollowLatest() const { return actFollowLatest_; }
  QAction* actLockY() const { return actLockY_; }
  QAction* actPause() const { return actPause_; }
  QAction* actZoomIn() const { return actZoomIn_; }
  QAction* actZoomOut() const { return actZoomOut_; }
  QAction* actCursorA() const { return actCursor_[0]; }
  QAction* actCursorB() const { return actCursor_[1]; }
  QAction* actClearCursors() const { return actClearCursors_; }
  // A page's own action (open, export) on the chart's context menu and keys.
  void AddPageAction(QAction* action);
  // Every action in the context menu's order; null marks a separator.
  QList<QAction*> MenuActions() const;

 signals:
  // Following, lock, pause or a cursor changed.
  void StateChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct TCursorItems {
    QCPItemStraightLine* line = nullptr;
    QCPItemTracer* tracer = nullptr;
    std::optional<TChartSample> sample;
  };

  void BuildItems();
  void BuildActions();
  QAction* AddAction(const QString& text, const QList<QKeySequence>& keys, std::function<void()> run);
  void DefaultFit();
  void FollowKeys();
  void FitValues(QCustomPlot* chart);
  void ApplyLockY();
  void UpdateReadOut();
  void ReplotAll();
  // A range change the operator made (wheel, drag, rectangle) ends following.
  void KeysMovedBy(bool operatorMoved);
  // Where a cursor placed by key or menu goes: the pointer's key when it is
  // over the chart, else the middle of the key range.
  double PointerKey() const;
  std::optional<TChartCursor> CursorNear(int pixelX) const;
  void ShowContextMenu(const QPoint& pos);

  QCustomPlot* chart_;
  QCPGraph* graph_;
  TChartReadOutText text_;
  bool streaming_;
  QList<QCustomPlot*> linked_;
  QList<THaldChartTools*> joined_;
  std::function<void()> fit_;

  bool follow_ = true;
  bool lockY_ = false;
  bool paused_ = false;
  // >0 while this object (or one joined with it) moves the axes itself.
  std::shared_ptr<int> settingRange_ = std::make_shared<int>(0);

  std::array<TCursorItems, 2> cursors_;
  QCPItemText* readOut_ = nullptr;
  QCPItemText* sourceMark_ = nullptr;

  // Mouse: a press that does not move places cursor A (B with Ctrl); a press
  // on a cursor drags it.
  QPoint pressPos_;
  bool pressed_ = false;
  std::optional<TChartCursor> dragging_;
  std::optional<QPoint> menuPos_;

  QAction* actFitAll_ = nullptr;
  QAction* actFollowLatest_ = nullptr;
  QAction* actLockY_ = nullptr;
  QAction* actPause_ = nullptr;
  QAction* actZoomIn_ = nullptr;
  QAction* actZoomOut_ = nullptr;
  QAction* actPanLeft_ = nullptr;
  QAction* actPanRight_ = nullptr;
  std::array<QAction*, 2> actCursor_{};
  QAction* actClearCursors_ = nullptr;
  QList<QAction*> pageActions_;
};

// A time axis ticker that labels hours, minutes and seconds, and the
// milliseconds too whenever the ticks are not whole seconds apart (a tick at
// 17.5 s would otherwise read as 17).
QSharedPointer<QCPAxisTickerDateTime> MakeTimeTicker();

}  // namespace halden
