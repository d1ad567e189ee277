#include "diag/debug_window.h"

#include "diag/log_format.h"
#include "platform/qt/qt_text.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QFile>
#include <QGlyphRun>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QListView>
#include <QMoveEvent>
#include <QPainter>
#include <QRect>
#include <QScrollBar>
#include <QTextLayout>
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
    const qint64 number = shownFirst_ + (index.row() - NoteRows());
    if (number < lines_.First() || number >= lines_.End())
        return {};
    const std::string_view line = lines_.At(number);
    return QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
}

void DebugLogModel::Append(const QString& line)
{
    const QByteArray utf8 = line.toUtf8();
    Open().append(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    Close();
}

void DebugLogModel::Close()
{
    lines_.Close();
    if (lines_.Size() > maxLines_)
        DropOldest(lines_.Size() - maxLines_);
}

void DebugLogModel::DropOldest(qsizetype n)
{
    lines_.DropOldest(n);
    dropped_ = lines_.First();
}

void DebugLogModel::Clear()
{
    beginResetModel();
    lines_.Clear();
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
    if (lines_.Size() > maxLines_)
        DropOldest(lines_.Size() - maxLines_);
}

bool DebugLogModel::Unpublished() const
{
    return shownNote_ != (dropped_ > 0) || shownDropped_ != dropped_ || shownFirst_ + shownCount_ != lines_.End();
}

bool DebugLogModel::Publish(bool rowsMayShift)
{
    // A full log that goes on filling keeps its row count: the lines move up under
    // fixed rows. Telling the view so costs a repaint, where removing the oldest rows
    // and inserting as many would have it lay out every one of its rows again.
    if (rowsMayShift && shownNote_ && shownCount_ > 0 && lines_.Size() == shownCount_ && dropped_ > shownFirst_) {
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
    const qint64 added = lines_.End() - (shownFirst_ + shownCount_);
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
    const std::string_view line = lines_.At(dropped_ + i);
    return QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
}

QString DebugLogModel::DroppedNote(qint64 dropped, qsizetype kept)
{
    return QString::fromStdString(DroppedLinesNote(dropped, kept));
}

void LogLineDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QWidget* widget = option.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    const QString text = index.data(Qt::DisplayRole).toString();
    const int textMargin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    const QRect textRect = option.rect.adjusted(textMargin, 0, -textMargin, 0);
    const QFontMetrics metrics(option.font);
    // The focus frame is drawn over the text, and a wide or broken line is elided or
    // laid out on several lines: the style knows how.
    if ((option.state & QStyle::State_HasFocus) || text.size() * metrics.maxWidth() > textRect.width() ||
        text.contains(QLatin1Char('\n')) || option.direction != Qt::LeftToRight) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    // The row's background and selection as the style draws them, without its text.
    QStyleOptionViewItem panel = option;
    panel.index = index;
    style->drawControl(QStyle::CE_ItemViewItem, &panel, painter, widget);
    if (text.isEmpty())
        return;
    QPalette::ColorGroup group = (option.state & QStyle::State_Enabled) ? QPalette::Normal : QPalette::Disabled;
    if (group == QPalette::Normal && !(option.state & QStyle::State_Active))
        group = QPalette::Inactive;
    painter->save();
    painter->setClipRect(option.rect);
    painter->setPen(option.palette.color(group, (option.state & QStyle::State_Selected) ? QPalette::HighlightedText
                                                                                        : QPalette::Text));
    painter->setFont(option.font);
    if (option.displayAlignment != (Qt::AlignLeft | Qt::AlignVCenter) ||
        !DrawAscii(painter, textRect, option.font, text))
        painter->drawText(textRect, Qt::TextSingleLine | static_cast<int>(option.displayAlignment), text);
    painter->restore();
}

const LogLineDelegate::AsciiGlyphs& LogLineDelegate::GlyphsFor(const QFont& font) const
{
    if (glyphs_.built && glyphs_.font == font)
        return glyphs_;
    glyphs_ = AsciiGlyphs{};
    glyphs_.font = font;
    glyphs_.built = true;
    // The layout of all the characters at once says where it puts each: usable only if
    // each is its own glyph of one font, all one advance apart on one baseline.
    QString all;
    for (char16_t c = 0x20; c <= 0x7E; ++c)
        all.append(QChar(c));
    QTextLayout layout(all, font);
    QTextOption option;
    option.setWrapMode(QTextOption::ManualWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (!line.isValid())
        return glyphs_;
    line.setLineWidth(1e6);
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    if (runs.size() != 1 || runs[0].glyphIndexes().size() != static_cast<qsizetype>(glyphs_.index.size()))
        return glyphs_;
    const QList<quint32> indexes = runs[0].glyphIndexes();
    const QList<QPointF> positions = runs[0].positions();
    const qreal advance = (positions.back().x() - positions.front().x()) / (positions.size() - 1);
    for (qsizetype i = 0; i < positions.size(); ++i) {
        if (indexes[i] == 0 || positions[i].y() != positions.front().y() ||
            positions[i].x() != positions.front().x() + static_cast<qreal>(i) * advance)
            return glyphs_;
        glyphs_.index[static_cast<std::size_t>(i)] = indexes[i];
    }
    glyphs_.raw = runs[0].rawFont();
    glyphs_.left = positions.front().x();
    glyphs_.advance = advance;
    glyphs_.baseline = positions.front().y();
    glyphs_.height = line.height();
    glyphs_.usable = glyphs_.raw.isValid();
    return glyphs_;
}

bool LogLineDelegate::DrawAscii(QPainter* painter, const QRect& textRect, const QFont& font, const QString& text) const
{
    const AsciiGlyphs& glyphs = GlyphsFor(font);
    if (!glyphs.usable)
        return false;
    QList<quint32> indexes(text.size());
    QList<QPointF> positions(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < 0x20 || c > 0x7E)
            return false;
        indexes[i] = glyphs.index[c - 0x20];
        positions[i] = QPointF(glyphs.left + static_cast<qreal>(i) * glyphs.advance, glyphs.baseline);
    }
    QGlyphRun run;
    run.setRawFont(glyphs.raw);
    run.setGlyphIndexes(indexes);
    run.setPositions(positions);
    // Centred in the row as drawText centres its line.
    painter->drawGlyphRun(QPointF(textRect.left(), textRect.top() + (textRect.height() - glyphs.height) / 2), run);
    return true;
}

void LogView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles)
{
    if (!topLeft.isValid() || !bottomRight.isValid() || topLeft.parent() != rootIndex()) {
        QListView::dataChanged(topLeft, bottomRight, roles);
        return;
    }
    // The base of the list view repaints the rows it is told of, asking each its place:
    // told of the rows in view alone, it does for a screenful what it would for them all.
    const QRect area = viewport()->rect();
    const QModelIndex top = indexAt(QPoint(area.left(), area.top()));
    const QModelIndex bottom = indexAt(QPoint(area.left(), area.bottom()));
    const int first = std::max(topLeft.row(), top.isValid() ? top.row() : 0);
    const int last = std::min(bottomRight.row(), bottom.isValid() ? bottom.row() : model()->rowCount(rootIndex()) - 1);
    if (first > last)
        return;
    // Past the list view's own, which lays out every row again after any change.
    // NOLINTNEXTLINE(bugprone-parent-virtual-call)
    QAbstractItemView::dataChanged(model()->index(first, topLeft.column(), rootIndex()),
                                   model()->index(last, bottomRight.column(), rootIndex()), roles);
}

} // namespace tessaro

TDebug::TDebug(QWidget* parent) : QWidget(parent, Qt::Window)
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

    memo_ = new tessaro::LogView(this);
    memo_->setObjectName(QStringLiteral("Memo"));
    memo_->setFont(LogFont());
    // Every row is one line of the same font: the view lays out 100,000 rows by
    // arithmetic instead of asking each one its size.
    memo_->setUniformItemSizes(true);
    memo_->setModel(&model_);
    memo_->setItemDelegate(new tessaro::LogLineDelegate(memo_));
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
    // ASCII text is its own UTF-8; other 8-bit text goes through the code page.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        QueueAscii(text);
    else
        QueueLine(tessaro::FromAnsi(text));
}

void TDebug::AddNumber(std::int32_t value)
{
    QueueAscii(tessaro::FormatNumber(value));
}

void TDebug::QueueAscii(std::string_view text)
{
    model_.Open().append(text);
    model_.Close();
    LineQueued();
}

void TDebug::AddFileName(const std::string& name)
{
    QueueLine(QFile::decodeName(QByteArray::fromStdString(name)));
}

void TDebug::HexDump(const std::uint8_t* bytes, std::uint32_t count)
{
    // Dump lines are plain ASCII, the same in every code page and in UTF-8.
    if (bytes == nullptr)
        return;
    for (std::uint64_t offset = 0; offset < count; offset += tessaro::kBytesPerLine) {
        tessaro::AppendHexDumpLine(model_.Open(), bytes, count, static_cast<std::uint32_t>(offset));
        model_.Close();
        LineQueued();
    }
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

void TDebug::QueueLine(const QString& line)
{
    model_.Append(line);
    LineQueued();
}

void TDebug::LineQueued()
{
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
    const bool shifted = model_.Publish(!selection->hasSelection() &&
                                        (!current.isValid() || current.row() < model_.NoteRowsShown()));
    // Keep the newest line in view, as a log should. Shifted rows leave the rows and
    // the scroll range as they were: at the bottom already, there is nothing to do.
    QScrollBar* bar = memo_->verticalScrollBar();
    if (!shifted || bar->value() != bar->maximum())
        memo_->scrollToBottom();
}
