/*
 * Gives a chart two cursors that snap to samples, a read-out, menu and keyboard actions, a value
 * lock, and following or pausing of live data. A changed key range passes through the rangeChanged
 * handler, which copies it to the linked charts and, if the depth behind settingRange_ is zero,
 * takes it as the operator's and ends following. Fits made while following therefore run inside a
 * TSettingRange. Mouse events reach eventFilter before the chart does, so a press can choose
 * between panning, zooming and dragging a cursor. StateChanged carries the new state to listeners
 * and to a joined partner.
 */
#include "HaldChartTools.h"

#include <QAction>
#include <QCursor>
#include <QMenu>
#include <QMouseEvent>
#include <algorithm>
#include <cmath>

#include "qcustomplot.h"

namespace halden {

namespace {

// How near (pixels) a press must be to a cursor's line to drag it, and how
// far a press may move and still be a click.
constexpr int CursorGripPx = 5;
constexpr int ClickSlopPx = 3;

const std::array<QColor, 2> CursorColours = {QColor(200, 30, 30), QColor(20, 130, 40)};

// Room around the data when fitting, so marks on the edge are not cut in half.
constexpr double KeyRoom = 1.02;
// scaleRange widens about the centre, so values fitted to 0..100 become -5..105 here and keys
// 0..100 become -1..101 with KeyRoom.
constexpr double ValueRoom = 1.1;

// Counts this object's own range changes, so that only the operator's end following.
class TSettingRange {
 public:
  // A depth rather than a flag, because these nest: a fit holds one while the range handler it
  // sets off takes another, and the inner one's end must not uncover the outer.
  explicit TSettingRange(int& depth) : depth_(depth) { ++depth_; }
  ~TSettingRange() { --depth_; }
  TSettingRange(const TSettingRange&) = delete;
  TSettingRange& operator=(const TSettingRange&) = delete;

 private:
  int& depth_;
};

}  // namespace

// Finds the first key not below the wanted one, then walks outwards both ways past gaps to the
// nearest usable sample on each side. Empty if the graph has no usable sample.
std::optional<TChartSample> NearestSample(const QCPGraph& graph, double key) {
  const auto data = graph.data();
  const auto begin = data->constBegin();
  const auto end = data->constEnd();
  auto usable = [](const QCPGraphData& d) { return std::isfinite(d.key) && std::isfinite(d.value); };
  const auto at = std::lower_bound(begin, end, key, [](const QCPGraphData& d, double k) { return d.key < k; });
  auto right = at;
  while (right != end && !usable(*right)) ++right;
  auto left = at;
  bool haveLeft = false;
  while (left != begin) {
    --left;
    if (usable(*left)) {
      haveLeft = true;
      break;
    }
  }
  if (right == end && !haveLeft) return std::nullopt;
  // A tie goes to the left: with samples at 10 and 12, key 11 gives 10. The order of the tests
  // keeps `right` from being read when it is the end.
  const bool takeLeft = right == end || (haveLeft && key - left->key <= right->key - key);
  const auto& chosen = takeLeft ? *left : *right;
  return TChartSample{chosen.key, chosen.value};
}

THaldChartTools::THaldChartTools(QCustomPlot* chart, QCPGraph* graph, TChartReadOutText text, bool streaming)
    : QObject(chart), chart_(chart), graph_(graph), text_(std::move(text)), streaming_(streaming) {
  chart_->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
  chart_->setFocusPolicy(Qt::StrongFocus);
  chart_->setContextMenuPolicy(Qt::CustomContextMenu);
  chart_->installEventFilter(this);
  connect(chart_, &QWidget::customContextMenuRequested, this, &THaldChartTools::ShowContextMenu);
  // The inner block ends the guard before the depth is tested. Were it still held, the depth could
  // not be zero and the operator's own pan would not end following.
  connect(chart_->xAxis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this, [this](const QCPRange& keys) {
    {
      const TSettingRange own(*settingRange_);
      for (QCustomPlot* other : linked_) {
        other->xAxis->setRange(keys);
        other->replot(QCustomPlot::rpQueuedReplot);
      }
    }
    KeysMovedBy(*settingRange_ == 0);
  });
  connect(chart_->yAxis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this,
          [this](const QCPRange&) { KeysMovedBy(*settingRange_ == 0); });
  fit_ = [this] { DefaultFit(); };
  // The items must exist before any action can run, since the cursor and pause methods write to
  // them without a check; ApplyLockY then sets the drag and zoom axes from the initial lock.
  BuildItems();
  BuildActions();
  ApplyLockY();
}

void THaldChartTools::BuildItems() {
  for (std::size_t i = 0; i < cursors_.size(); ++i) {
    auto& cursor = cursors_[i];
    QPen pen(CursorColours[i], 1, Qt::DashLine);
    cursor.line = new QCPItemStraightLine(chart_);
    cursor.line->setPen(pen);
    cursor.line->setVisible(false);
    cursor.line->setSelectable(false);
    cursor.tracer = new QCPItemTracer(chart_);
    // Without interpolation the tracer sits on a real sample instead of a point between two.
    cursor.tracer->setInterpolating(false);
    cursor.tracer->setStyle(QCPItemTracer::tsCircle);
    cursor.tracer->setSize(9);
    cursor.tracer->setPen(QPen(CursorColours[i], 2));
    cursor.tracer->setVisible(false);
    cursor.tracer->setSelectable(false);
  }
  auto makeText = [this](double x, Qt::Alignment alignment, const QColor& colour) {
    auto* item = new QCPItemText(chart_);
    item->position->setType(QCPItemPosition::ptAxisRectRatio);
    item->position->setCoords(x, 0.02);
    item->setPositionAlignment(alignment | Qt::AlignTop);
    item->setTextAlignment(Qt::AlignLeft);
    item->setColor(colour);
    item->setPen(QPen(QColor(150, 150, 150)));
    item->setBrush(QColor(255, 255, 255, 225));
    item->setPadding(QMargins(4, 2, 4, 2));
    item->setVisible(false);
    item->setSelectable(false);
    return item;
  };
  readOut_ = makeText(0.01, Qt::AlignLeft, Qt::black);
  sourceMark_ = makeText(0.99, Qt::AlignRight, QColor(170, 80, 0));
}

QAction* THaldChartTools::AddAction(const QString& text, const QList<QKeySequence>& keys, std::function<void()> run) {
  auto* action = new QAction(text, chart_);
  action->setShortcuts(keys);
  // The keys act on the chart that has the focus (a click gives it).
  action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  chart_->addAction(action);
  // triggered comes from a key or the menu, not from setChecked, so the Set methods can update the
  // check mark without calling themselves. A checkable action has already flipped by then, so
  // isChecked() is the wanted state.
  connect(action, &QAction::triggered, this, std::move(run));
  return action;
}

void THaldChartTools::BuildActions() {
  for (TChartCursor cursor : {TChartCursor::A, TChartCursor::B}) {
    const int i = static_cast<int>(cursor);
    actCursor_[static_cast<std::size_t>(i)] =
        AddAction(i == 0 ? tr("光标 A 放在此处") : tr("光标 B 放在此处"),
                  {QKeySequence(i == 0 ? Qt::Key_A : Qt::Key_B)}, [this, cursor] { PlaceCursor(cursor, PointerKey()); });
  }
  actClearCursors_ = AddAction(tr("清除光标"), {QKeySequence(Qt::Key_Escape)}, [this] { ClearCursors(); });
  actZoomIn_ = AddAction(tr("放大"), {QKeySequence::ZoomIn, QKeySequence(Qt::Key_Plus), QKeySequence(Qt::Key_Equal)},
                         [this] { ZoomKeys(2); });
  actZoomOut_ = AddAction(tr("缩小"), {QKeySequence::ZoomOut, QKeySequence(Qt::Key_Minus)}, [this] { ZoomKeys(0.5); });
  actPanLeft_ = AddAction(tr("向左移动"), {QKeySequence(Qt::Key_Left)}, [this] { PanKeys(-0.1); });
  actPanRight_ = AddAction(tr("向右移动"), {QKeySequence(Qt::Key_Right)}, [this] { PanKeys(0.1); });
  actFitAll_ = AddAction(tr("全部显示"), {QKeySequence(Qt::Key_Home)}, [this] { FitAll(); });
  actFollowLatest_ = AddAction(tr("跟随最新数据"), {QKeySequence(Qt::Key_End)},
                               [this] { SetFollowLatest(actFollowLatest_->isChecked()); });
  actFollowLatest_->setCheckable(true);
  actFollowLatest_->setChecked(follow_);
  actLockY_ = AddAction(tr("锁定 Y 轴"), {QKeySequence(Qt::Key_Y)}, [this] { SetLockY(actLockY_->isChecked()); });
  actLockY_->setCheckable(true);
  actPause_ = AddAction(tr("暂停"), {QKeySequence(Qt::Key_Space), QKeySequence(Qt::Key_Pause)},
                        [this] { SetPaused(actPause_->isChecked()); });
  actPause_->setCheckable(true);
  // A disabled action ignores its shortcut too, so on a chart that does not stream End and Space
  // have no effect; MenuActions also leaves both out.
  actFollowLatest_->setEnabled(streaming_);
  actPause_->setEnabled(streaming_);
}

// Adding an action to a widget does not pass ownership, so the page's action has to outlive its
// use in the menu here.
void THaldChartTools::AddPageAction(QAction* action) {
  action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  chart_->addAction(action);
  pageActions_.append(action);
}

// A null entry stands for a separator; whoever walks the list must test for it, as ShowContextMenu
// does.
QList<QAction*> THaldChartTools::MenuActions() const {
  QList<QAction*> actions = {actCursor_[0], actCursor_[1], actClearCursors_, nullptr, actZoomIn_, actZoomOut_,
                             actFitAll_};
  if (streaming_) actions += {actFollowLatest_, actLockY_, actPause_};
  else actions += {actLockY_};
  if (!pageActions_.isEmpty()) actions += QList<QAction*>{nullptr} + pageActions_;
  return actions;
}

void THaldChartTools::ShowContextMenu(const QPoint& pos) {
  QMenu menu(chart_);
  for (QAction* action : MenuActions()) {
    if (action) menu.addAction(action);
    else menu.addSeparator();
  }
  // exec returns after the chosen action has run, so PointerKey takes the place where the menu was
  // opened, not the spot over the menu item where the pointer is by then.
  menuPos_ = pos;
  menu.exec(chart_->mapToGlobal(pos));
  menuPos_.reset();
}

// One way: this chart's keys are pushed to the other, whose own moves do not come back unless
// JoinWith links both directions.
void THaldChartTools::LinkKeys(QCustomPlot* other) {
  linked_.append(other);
  const TSettingRange own(*settingRange_);
  other->xAxis->setRange(chart_->xAxis->range());
}

void THaldChartTools::JoinWith(THaldChartTools& other) {
  // Has to come before the links: with one shared depth, a range pushed from either chart counts
  // as a program's change on the partner too and does not end its following.
  other.settingRange_ = settingRange_;
  joined_.append(&other);
  other.joined_.append(this);
  LinkKeys(other.chart_);
  other.LinkKeys(chart_);
  // Each side copies the other's following and pause; a copy that changes
  // nothing emits nothing, so the two settle.
  const auto keepInStep = [](THaldChartTools& from, THaldChartTools& to) {
    connect(&from, &THaldChartTools::StateChanged, &to, [&from, &to] {
      if (to.FollowLatest() != from.FollowLatest()) to.SetFollowLatest(from.FollowLatest());
      if (to.Paused() != from.Paused()) to.SetPaused(from.Paused());
    });
  };
  keepInStep(*this, other);
  keepInStep(other, *this);
}

// Turning it on fits at once through DataChanged, except while paused, when just the flag changes
// and the fit waits for the pause to end.
void THaldChartTools::SetFollowLatest(bool on) {
  follow_ = on && streaming_;
  actFollowLatest_->setChecked(follow_);
  if (follow_) DataChanged();
  emit StateChanged();
}

void THaldChartTools::SetLockY(bool on) {
  lockY_ = on;
  actLockY_->setChecked(on);
  ApplyLockY();
  emit StateChanged();
}

void THaldChartTools::SetPaused(bool on) {
  paused_ = on && streaming_;
  actPause_->setChecked(paused_);
  // Writes the same source text again so that the shown mark gains or loses the paused note.
  SetSourceMark(SourceMark());
  // DataChanged returns early while paused, so paused_ must already be cleared for this to catch
  // up with the data.
  if (!paused_) DataChanged();
  else ReplotAll();
  emit StateChanged();
}

void THaldChartTools::ApplyLockY() {
  // With the values locked, the wheel, a drag and a rectangle move only the keys.
  QCPAxisRect* rect = chart_->axisRect();
  QCPAxis* values = lockY_ ? nullptr : chart_->yAxis;
  rect->setRangeDragAxes(chart_->xAxis, values);
  rect->setRangeZoomAxes(chart_->xAxis, values);
}

void THaldChartTools::KeysMovedBy(bool operatorMoved) {
  // Leaves early when not following, so a long drag emits StateChanged once and not at every mouse
  // move.
  if (!operatorMoved || !follow_) return;
  follow_ = false;
  actFollowLatest_->setChecked(false);
  emit StateChanged();
}

void THaldChartTools::DefaultFit() {
  // rescaleAxes changes both axes, so locked values are remembered first and put back afterwards.
  const QCPRange values = chart_->yAxis->range();
  chart_->rescaleAxes();
  chart_->xAxis->scaleRange(KeyRoom);
  if (lockY_) chart_->yAxis->setRange(values);
  else chart_->yAxis->scaleRange(ValueRoom);
}

void THaldChartTools::FitValues(QCustomPlot* chart) {
  // A joined chart's locked values stay as its operator locked them.
  for (const THaldChartTools* tools : joined_)
    if (tools->chart_ == chart && tools->lockY_) return;
  chart->yAxis->rescale();
  chart->yAxis->scaleRange(ValueRoom);
}

// The fit moves this chart's keys and the range handler carries them to the linked charts; their
// value axes are not copied and are fitted one by one.
void THaldChartTools::FollowKeys() {
  const TSettingRange own(*settingRange_);
  fit_();
  for (QCustomPlot* other : linked_) FitValues(other);
}

void THaldChartTools::DataChanged() {
  if (paused_) return;
  if (follow_) FollowKeys();
  ReplotAll();
}

// Returns to the state for a new set of data, but leaves the value lock as the operator set it.
// paused_ is cleared before the mark is rewritten, or the paused note would stay.
void THaldChartTools::Reset() {
  ClearCursors();
  follow_ = streaming_;
  actFollowLatest_->setChecked(follow_);
  paused_ = false;
  actPause_->setChecked(false);
  SetSourceMark(QString());
  emit StateChanged();
}

void THaldChartTools::FitAll() {
  if (streaming_ && !follow_) {
    follow_ = true;
    actFollowLatest_->setChecked(true);
    emit StateChanged();
  }
  // Called directly and not through DataChanged, so a fit also works while paused.
  FollowKeys();
  ReplotAll();
}

void THaldChartTools::ZoomKeys(double factor) {
  // A factor of 2 halves the span about its centre, 0..100 to 25..75. No guard is taken, so
  // zooming by key or menu ends following just as the wheel does; PanKeys works the same way.
  chart_->xAxis->scaleRange(1.0 / factor);
  ReplotAll();
}

void THaldChartTools::PanKeys(double fractionOfRange) {
  chart_->xAxis->moveRange(chart_->xAxis->range().size() * fractionOfRange);
  ReplotAll();
}

QCPRange THaldChartTools::VisibleKeys() const { return chart_->xAxis->range(); }

void THaldChartTools::ReplotAll() {
  chart_->replot(QCustomPlot::rpQueuedReplot);
  for (QCustomPlot* other : linked_) other->replot(QCustomPlot::rpQueuedReplot);
}

bool THaldChartTools::PlaceCursor(TChartCursor cursor, double key) {
  auto& items = cursors_[static_cast<std::size_t>(cursor)];
  // The sample is kept as a copy, so the read-out and CursorSample give the value found at
  // placing, even if the graph's data changes later.
  items.sample = NearestSample(*graph_, key);
  const bool placed = items.sample.has_value();
  if (placed) {
    // Two points with the same key make the line vertical; 0 and 1 just have to differ.
    items.line->point1->setCoords(items.sample->key, 0);
    items.line->point2->setCoords(items.sample->key, 1);
    items.tracer->setGraph(graph_);
    items.tracer->setGraphKey(items.sample->key);
  }
  // A tracer without a sample follows no graph (it would look for one at every replot).
  if (!placed) items.tracer->setGraph(nullptr);
  items.line->setVisible(placed);
  items.tracer->setVisible(placed);
  UpdateReadOut();
  chart_->replot(QCustomPlot::rpQueuedReplot);
  emit StateChanged();
  return placed;
}

void THaldChartTools::ClearCursors() {
  for (auto& items : cursors_) {
    items.sample.reset();
    items.line->setVisible(false);
    items.tracer->setVisible(false);
    items.tracer->setGraph(nullptr);
  }
  UpdateReadOut();
  chart_->replot(QCustomPlot::rpQueuedReplot);
  emit StateChanged();
}

std::optional<TChartSample> THaldChartTools::CursorSample(TChartCursor cursor) const {
  return cursors_[static_cast<std::size_t>(cursor)].sample;
}

QString THaldChartTools::ReadOut() const {
  QStringList lines;
  const auto& a = cursors_[0].sample;
  const auto& b = cursors_[1].sample;
  // Ten significant digits show any signed 32-bit integer in full, up to 2147483647, without an
  // exponent.
  auto number = [](double v) { return QString::number(v, 'g', 10); };
  for (std::size_t i = 0; i < cursors_.size(); ++i) {
    const auto& sample = cursors_[i].sample;
    if (sample) lines << QStringLiteral("%1  %2   %3").arg(QLatin1Char(i == 0 ? 'A' : 'B')).arg(text_.key(sample->key), number(sample->value));
  }
  // The differences are B minus A and keep their sign: with A at key 10 and B at 4 the key
  // difference is -6.
  if (a && b)
    lines << QStringLiteral("%1 %2   %3 %4")
                 .arg(text_.keyDeltaName, text_.keyDelta(b->key - a->key), text_.valueDeltaName, number(b->value - a->value));
  return lines.join(u'\n');
}

void THaldChartTools::UpdateReadOut() {
  const QString text = ReadOut();
  readOut_->setText(text);
  readOut_->setVisible(!text.isEmpty());
}

void THaldChartTools::SetSourceMark(const QString& text) {
  // The bare text is kept in a property because the item's own text may carry the paused note;
  // reading that back in SetPaused would add the note again at each pause.
  sourceMark_->setProperty("haldenSource", text);
  QString shown = text;
  if (paused_) shown += (shown.isEmpty() ? QString() : QStringLiteral("   ")) + tr("已暂停");
  sourceMark_->setText(shown);
  sourceMark_->setVisible(!shown.isEmpty());
  chart_->replot(QCustomPlot::rpQueuedReplot);
}

QString THaldChartTools::SourceMark() const { return sourceMark_->property("haldenSource").toString(); }

double THaldChartTools::PointerKey() const {
  const QPoint pointer = menuPos_ ? *menuPos_ : chart_->mapFromGlobal(QCursor::pos());
  // With the pointer outside the plot area, as when a key is pressed with the mouse elsewhere, the
  // middle of the visible range is used.
  if (chart_->axisRect()->rect().contains(pointer)) return chart_->xAxis->pixelToCoord(pointer.x());
  return chart_->xAxis->range().center();
}

std::optional<TChartCursor> THaldChartTools::CursorNear(int pixelX) const {
  for (TChartCursor cursor : {TChartCursor::A, TChartCursor::B}) {
    const auto& sample = cursors_[static_cast<std::size_t>(cursor)].sample;
    // Distance is measured on screen, so the grip stays the same at any zoom: a line at pixel 200
    // is caught from 195 to 205. A is tried first and wins where both are in reach.
    if (sample && std::abs(chart_->xAxis->coordToPixel(sample->key) - pixelX) <= CursorGripPx) return cursor;
  }
  return std::nullopt;
}

// Returning false lets the chart handle the event as well. A press relies on this: the modes set
// here are in place when the chart then receives the same press.
bool THaldChartTools::eventFilter(QObject* watched, QEvent* event) {
  if (watched != chart_) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() != Qt::LeftButton) break;
      pressed_ = true;
      pressPos_ = mouse->position().toPoint();
      dragging_ = (mouse->modifiers() & Qt::ShiftModifier) ? std::nullopt : CursorNear(pressPos_.x());
      // Shift draws a zoom rectangle; a press on a cursor drags the cursor,
      // not the chart; anything else pans.
      chart_->setSelectionRectMode((mouse->modifiers() & Qt::ShiftModifier) ? QCP::srmZoom : QCP::srmNone);
      // With no drag directions the chart does not pan under a dragged cursor; the release
      // restores both, and a value lock still holds because the vertical drag axis is null then.
      chart_->axisRect()->setRangeDrag(dragging_ ? Qt::Orientations() : (Qt::Horizontal | Qt::Vertical));
      break;
    }
    case QEvent::MouseMove: {
      if (!dragging_) break;
      auto* mouse = static_cast<QMouseEvent*>(event);
      PlaceCursor(*dragging_, chart_->xAxis->pixelToCoord(mouse->position().x()));
      // The chart is not shown moves that drag a cursor. PlaceCursor snaps, so the cursor steps
      // from sample to sample.
      return true;
    }
    case QEvent::MouseButtonRelease: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      // The second press of a double click arrives as another event type, so its release finds
      // pressed_ false and places nothing.
      if (mouse->button() != Qt::LeftButton || !pressed_) break;
      pressed_ = false;
      // Across and down are added: 2 and 1 pixels make 3, still a click; 2 and 2 make 4, a drag.
      const bool click = (mouse->position().toPoint() - pressPos_).manhattanLength() <= ClickSlopPx;
      if (!dragging_ && click && !(mouse->modifiers() & Qt::ShiftModifier)) {
        const TChartCursor cursor = (mouse->modifiers() & Qt::ControlModifier) ? TChartCursor::B : TChartCursor::A;
        PlaceCursor(cursor, chart_->xAxis->pixelToCoord(mouse->position().x()));
      }
      dragging_.reset();
      chart_->axisRect()->setRangeDrag(Qt::Horizontal | Qt::Vertical);
      break;
    }
    default: break;
  }
  return false;
}

namespace {

class TTimeTicker : public QCPAxisTickerDateTime {
 protected:
  QVector<double> createTickVector(double tickStep, const QCPRange& range) override {
    // The labels are made after the ticks, with the format chosen here.
    const bool wholeSeconds = std::abs(tickStep - std::round(tickStep)) < 1e-9 && tickStep >= 1;
    mDateTimeFormat = wholeSeconds ? QStringLiteral("hh:mm:ss") : QStringLiteral("hh:mm:ss.zzz");
    return QCPAxisTickerDateTime::createTickVector(tickStep, range);
  }
};

}  // namespace

QSharedPointer<QCPAxisTickerDateTime> MakeTimeTicker() { return QSharedPointer<TTimeTicker>::create(); }

}  // namespace halden
