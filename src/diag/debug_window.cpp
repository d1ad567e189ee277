#include "diag/debug_window.h"

#include "common/qt_text.h"
#include "diag/log_format.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QFile>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QListView>
#include <QMoveEvent>
#include <QRect>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Batches reach the view at most this often: quick enough to look live,
// rare enough that a flood of reports costs a handful of repaints a second.
constexpr int kFlushIntervalMs = 40;
// Left, top, width and height of the window with its frame, at 96 dpi.
constexpr QRect kDesignedBounds(1165, 59, 594, 554);

// Courier New at 8 points (11 px at 96 dpi), so the dump columns line up.
QFont LogFont()
{
    // Asked for by name even where it is not installed: font matching then picks a
    // metric twin or another fixed-pitch face.
    QFont font(QStringLiteral("Courier New"));
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    font.setPixelSize(11);
    return font;
}

} // namespace

namespace tessaro {

int DebugLogModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid())
        return 0;
    return NoteRows() + static_cast<int>(shownCount_);
}

QVariant DebugLogModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::ToolTipRole))
        return {};
    if (shownNote_ && index.row() == 0)
        return DroppedNote(dropped_, maxLines_);
    // A line dropped since the view was last told is gone from the store: blank until then.
    const qint64 at = shownFirst_ + (index.row() - NoteRows()) - dropped_;
    if (at < 0 || at >= static_cast<qint64>(lines_.size()))
        return {};
    return lines_[static_cast<std::size_t>(at)];
}

void DebugLogModel::Append(QString line)
{
    lines_.push_back(std::move(line));
    if (static_cast<qsizetype>(lines_.size()) > maxLines_)
        DropOldest(static_cast<qsizetype>(lines_.size()) - maxLines_);
}

void DebugLogModel::DropOldest(qsizetype n)
{
    n = std::min(n, static_cast<qsizetype>(lines_.size()));
    lines_.erase(lines_.begin(), lines_.begin() + n);
    dropped_ += n;
}

void DebugLogModel::Clear()
{
    beginResetModel();
    std::deque<QString>().swap(lines_); // gives the memory back, not just the lines
    dropped_ = 0;
    shownNote_ = false;
    shownDropped_ = 0;
    shownFirst_ = 0;
    shownCount_ = 0;
    endResetModel();
}

void DebugLogModel::SetMaxLines(qsizetype maxLines)
{
    maxLines_ = std::max<qsizetype>(1, maxLines);
    if (static_cast<qsizetype>(lines_.size()) > maxLines_)
        DropOldest(static_cast<qsizetype>(lines_.size()) - maxLines_);
}

bool DebugLogModel::Unpublished() const
{
    return shownNote_ != (dropped_ > 0) || shownDropped_ != dropped_ ||
           shownFirst_ + shownCount_ != dropped_ + static_cast<qint64>(lines_.size());
}

bool DebugLogModel::Publish(bool rowsMayShift)
{
    // A full log that goes on filling keeps its row count: the lines move up under
    // fixed rows. Telling the view so costs a repaint, where removing the oldest rows
    // and inserting as many would have it lay out every one of its rows again.
    if (rowsMayShift && shownNote_ && shownCount_ > 0 && static_cast<qsizetype>(lines_.size()) == shownCount_ &&
        dropped_ > shownFirst_) {
        shownDropped_ = dropped_;
        shownFirst_ = dropped_;
        emit dataChanged(index(0), index(rowCount() - 1), {Qt::DisplayRole, Qt::ToolTipRole});
        return true;
    }
    if (dropped_ > 0 && !shownNote_) {
        beginInsertRows({}, 0, 0);
        shownNote_ = true;
        endInsertRows();
    } else if (shownNote_ && shownDropped_ != dropped_) {
        emit dataChanged(index(0), index(0));
    }
    shownDropped_ = dropped_;

    const qint64 gone = std::clamp<qint64>(dropped_ - shownFirst_, 0, shownCount_);
    if (gone > 0) {
        beginRemoveRows({}, NoteRows(), NoteRows() + static_cast<int>(gone) - 1);
        shownFirst_ += gone;
        shownCount_ -= gone;
        endRemoveRows();
    }
    if (shownCount_ == 0)
        shownFirst_ = dropped_; // lines dropped before the view ever saw them
    const qint64 end = dropped_ + static_cast<qint64>(lines_.size());
    const qint64 added = end - (shownFirst_ + shownCount_);
    if (added > 0) {
        const int first = NoteRows() + static_cast<int>(shownCount_);
        beginInsertRows({}, first, first + static_cast<int>(added) - 1);
        shownCount_ += added;
        endInsertRows();
    }
    return false;
}

QString DebugLogModel::LineAt(qsizetype i) const
{
    if (dropped_ > 0) {
        if (i == 0)
            return DroppedNote(dropped_, maxLines_);
        --i;
    }
    return lines_[static_cast<std::size_t>(i)];
}

QString DebugLogModel::DroppedNote(qint64 dropped, qsizetype kept)
{
    return QStringLiteral("(%1 earlier %2 dropped; the log keeps the last %3)")
        .arg(dropped)
        .arg(dropped == 1 ? QStringLiteral("line") : QStringLiteral("lines"))
        .arg(kept);
}

} // namespace tessaro

TDebug::TDebug(QWidget* parent)
    : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("Debug"));
    setWindowTitle(QStringLiteral("Debug"));
    // Designed as outer numbers: the position places the frame; the size is the client
    // size until the frame is known (FitOuterSize).
    move(kDesignedBounds.topLeft());
    resize(kDesignedBounds.size());
    // Closing only hides it; the main window alone decides when the program ends.
    setAttribute(Qt::WA_QuitOnClose, false);
    model_.SetMaxLines(kDefaultMaxLines);

    memo_ = new QListView(this);
    memo_->setObjectName(QStringLiteral("Memo"));
    memo_->setFont(LogFont());
    // Every row is one line of the same font: the view lays out 100,000 rows by
    // arithmetic instead of asking each one its size.
    memo_->setUniformItemSizes(true);
    memo_->setModel(&model_);
    memo_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    memo_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    memo_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    memo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memo_->viewport()->installEventFilter(this);
    memo_->installEventFilter(this);

    // Selected lines go to the clipboard by the usual key or the context menu.
    auto* copy = new QAction(tr("&Copy"), memo_);
    copy->setShortcut(QKeySequence::Copy);
    copy->setShortcutContext(Qt::WidgetShortcut);
    connect(copy, &QAction::triggered, this, &TDebug::CopySelection);
    auto* selectAll = new QAction(tr("Select &All"), memo_);
    selectAll->setShortcut(QKeySequence::SelectAll);
    selectAll->setShortcutContext(Qt::WidgetShortcut);
    connect(selectAll, &QAction::triggered, memo_, &QListView::selectAll);
    memo_->addActions({copy, selectAll});
    memo_->setContextMenuPolicy(Qt::ActionsContextMenu);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(memo_);

    flushTimer_.setSingleShot(true);
    flushTimer_.setInterval(kFlushIntervalMs);
    connect(&flushTimer_, &QTimer::timeout, this, &TDebug::Flush);
}

void TDebug::AddLine(const std::string& text)
{
    QueueLine(tessaro::FromAnsi(text));
}

void TDebug::AddNumber(std::int32_t value)
{
    QueueLine(QString::fromStdString(tessaro::FormatNumber(value)));
}

void TDebug::AddFileName(const std::string& name)
{
    QueueLine(QFile::decodeName(QByteArray::fromStdString(name)));
}

void TDebug::HexDump(const std::uint8_t* data, std::uint32_t count)
{
    // Dump lines are plain ASCII, the same in every code page.
    for (const std::string& line : tessaro::HexDumpLines(data, count))
        QueueLine(QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size())));
}

QListView* TDebug::Memo()
{
    Flush();
    return memo_;
}

std::vector<std::string> TDebug::Lines()
{
    std::vector<std::string> lines;
    const qsizetype count = model_.LineCount();
    lines.reserve(static_cast<std::size_t>(count));
    for (qsizetype i = 0; i < count; ++i)
        lines.push_back(tessaro::ToAnsi(model_.LineAt(i)));
    return lines;
}

QString TDebug::Text()
{
    QStringList lines;
    const qsizetype count = model_.LineCount();
    lines.reserve(count);
    for (qsizetype i = 0; i < count; ++i)
        lines.append(model_.LineAt(i));
    return lines.join(QLatin1Char('\n'));
}

QString TDebug::SelectedText() const
{
    QModelIndexList rows = memo_->selectionModel()->selectedRows();
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    QStringList lines;
    for (const QModelIndex& row : rows)
        lines.append(row.data().toString());
    return lines.join(QLatin1Char('\n'));
}

void TDebug::CopySelection()
{
    const QString text = SelectedText();
    if (!text.isEmpty())
        QApplication::clipboard()->setText(text);
}

void TDebug::MemoDblClick(QObject* /*sender*/)
{
    flushTimer_.stop();
    model_.Clear();
}

void TDebug::SetMaxLines(qsizetype maxLines)
{
    model_.SetMaxLines(maxLines);
    if (isVisible())
        Flush();
}

QString TDebug::DroppedNote(qint64 dropped, qsizetype kept)
{
    return tessaro::DebugLogModel::DroppedNote(dropped, kept);
}

bool TDebug::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == memo_->viewport() && event->type() == QEvent::MouseButtonDblClick) {
        MemoDblClick(memo_);
        return true;
    }
    // The list view's own copy takes the current row alone.
    if (watched == memo_ && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
        CopySelection();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TDebug::showEvent(QShowEvent* event)
{
    Flush();
    QWidget::showEvent(event);
    FitOuterSize();
}

void TDebug::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    // A window manager reports its frame some time after the window is mapped.
    FitOuterSize();
}

void TDebug::FitOuterSize()
{
    if (outerSizeFitted_ || !isVisible() || size() != kDesignedBounds.size())
        return;
    const QSize frame = frameGeometry().size() - size();
    if (frame.width() <= 0 && frame.height() <= 0)
        return; // no frame reported (yet): the client area is the outer size
    outerSizeFitted_ = true;
    resize(kDesignedBounds.size() - frame);
}

void TDebug::QueueLine(QString line)
{
    model_.Append(std::move(line));
    // A hidden log tells its view nothing: the view catches up when it is shown.
    if (isVisible() && !flushTimer_.isActive())
        flushTimer_.start();
}

void TDebug::Flush()
{
    flushTimer_.stop();
    if (!model_.Unpublished())
        return;
    // Rows that shift keep their place in the view, so they may only while no line is
    // selected or current: those follow their lines, as removed and inserted rows do.
    // The current row settles on the note once its line is dropped.
    const QItemSelectionModel* selection = memo_->selectionModel();
    const QModelIndex current = selection->currentIndex();
    const bool shifted =
        model_.Publish(!selection->hasSelection() && (!current.isValid() || current.row() < model_.NoteRowsShown()));
    // Keep the newest line in view, as a log should. Shifted rows leave the rows and
    // the scroll range as they were: at the bottom already, there is nothing to do.
    QScrollBar* bar = memo_->verticalScrollBar();
    if (!shifted || bar->value() != bar->maximum())
        memo_->scrollToBottom();
}
