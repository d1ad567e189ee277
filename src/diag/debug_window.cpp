#include "diag/debug_window.h"

#include "common/qt_text.h"
#include "diag/log_format.h"

#include <QEvent>
#include <QFile>
#include <QFontDatabase>
#include <QMoveEvent>
#include <QRect>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextCursor>
#include <QVBoxLayout>

#include <algorithm>
#include <string_view>

namespace {

// Batches reach the control at most this often: quick enough to look live,
// rare enough that a flood of reports costs a handful of repaints a second.
constexpr int kFlushIntervalMs = 40;
// Bounds the time one batch holds the event loop when a backlog built up.
constexpr qsizetype kMaxLinesPerBatch = 4000;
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

    memo_ = new QPlainTextEdit(this);
    memo_->setObjectName(QStringLiteral("Memo"));
    memo_->setReadOnly(true);
    memo_->setFont(LogFont());
    memo_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    memo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Without a horizontal scroll bar, long lines wrap at the window edge so
    // nothing is out of reach; dump lines fit the designed width unwrapped.
    memo_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // The log only grows; an undo history of it would double its memory.
    memo_->setUndoRedoEnabled(false);
    memo_->viewport()->installEventFilter(this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(memo_);

    flushTimer_.setSingleShot(true);
    flushTimer_.setInterval(kFlushIntervalMs);
    connect(&flushTimer_, &QTimer::timeout, this, &TDebug::FlushBatch);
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

QPlainTextEdit* TDebug::Memo()
{
    FlushAll();
    return memo_;
}

std::vector<std::string> TDebug::Lines()
{
    FlushAll();
    std::vector<std::string> lines;
    if (!hasLines_)
        return lines;
    const QTextDocument* doc = memo_->document();
    lines.reserve(static_cast<std::size_t>(doc->blockCount()));
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        lines.push_back(tessaro::ToAnsi(block.text()));
    }
    return lines;
}

QString TDebug::Text()
{
    FlushAll();
    return memo_->toPlainText();
}

void TDebug::MemoDblClick(QObject* /*sender*/)
{
    pending_.clear();
    flushTimer_.stop();
    memo_->clear();
    hasLines_ = false;
    lineCount_ = 0;
    dropped_ = 0;
    noteShown_ = false;
}

void TDebug::SetMaxLines(qsizetype maxLines)
{
    maxLines_ = std::max<qsizetype>(1, maxLines);
    while (pending_.size() > maxLines_) {
        pending_.removeFirst();
        ++dropped_;
    }
    const qsizetype excess = lineCount_ + pending_.size() - maxLines_;
    if (excess > 0) {
        DropOldest(std::min(excess, lineCount_));
        ShowDroppedNote();
    }
}

QString TDebug::DroppedNote(qint64 dropped, qsizetype kept)
{
    return QStringLiteral("(%1 earlier %2 dropped; the log keeps the last %3)")
        .arg(dropped)
        .arg(dropped == 1 ? QStringLiteral("line") : QStringLiteral("lines"))
        .arg(kept);
}

bool TDebug::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == memo_->viewport() && event->type() == QEvent::MouseButtonDblClick) {
        MemoDblClick(memo_);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TDebug::showEvent(QShowEvent* event)
{
    FlushAll();
    flushTimer_.stop();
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
    pending_.append(std::move(line));
    // The queue is bounded too: while the window is hidden it holds the newest lines.
    if (pending_.size() > maxLines_) {
        pending_.removeFirst();
        ++dropped_;
    }
    // Once the queue alone fills the log, every line in the control would go at the
    // next flush: they go now, so they do not take room beside the queue meanwhile.
    if (lineCount_ > 0 && pending_.size() == maxLines_) {
        DropOldest(lineCount_);
        ShowDroppedNote();
    }
    // A hidden log is only read by Lines(), Text() and Memo(), which take the queue
    // over themselves; a text control costs several times the memory of the queue.
    if (isVisible() && !flushTimer_.isActive())
        flushTimer_.start();
}

void TDebug::FlushAll()
{
    Flush(pending_.size());
}

void TDebug::FlushBatch()
{
    Flush(kMaxLinesPerBatch);
    if (!pending_.isEmpty())
        flushTimer_.start();
}

void TDebug::Flush(qsizetype maxLines)
{
    if (pending_.isEmpty())
        return;
    flushTimer_.stop();
    const qsizetype count = std::min(maxLines, pending_.size());
    // The queue never holds more than maxLines_, so only lines already shown need to go.
    const qsizetype excess = lineCount_ + count - maxLines_;
    if (excess > 0)
        DropOldest(excess);
    ShowDroppedNote();
    QString chunk;
    if (hasLines_)
        chunk += QLatin1Char('\n');
    chunk += pending_.mid(0, count).join(QLatin1Char('\n'));
    pending_.remove(0, count);
    QTextCursor cursor(memo_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(chunk);
    hasLines_ = true;
    lineCount_ += count;
    // Keep the newest line in view, as a log should.
    memo_->verticalScrollBar()->setValue(memo_->verticalScrollBar()->maximum());
}

void TDebug::DropOldest(qsizetype n)
{
    if (n <= 0)
        return;
    QTextDocument* doc = memo_->document();
    const int first = noteShown_ ? 1 : 0;
    QTextCursor cursor(doc);
    if (n >= lineCount_) {
        // Everything after the note goes, the line break before it too.
        if (noteShown_) {
            cursor.setPosition(doc->firstBlock().position() + doc->firstBlock().length() - 1);
            cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
            cursor.removeSelectedText();
        } else {
            memo_->clear();
            hasLines_ = false;
        }
    } else {
        cursor.setPosition(doc->findBlockByNumber(first).position());
        cursor.setPosition(doc->findBlockByNumber(first + static_cast<int>(n)).position(), QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    lineCount_ -= std::min(n, lineCount_);
    dropped_ += n;
}

void TDebug::ShowDroppedNote()
{
    if (dropped_ == 0)
        return;
    const QString note = DroppedNote(dropped_, maxLines_);
    QTextCursor cursor(memo_->document());
    if (noteShown_) {
        cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    } else if (hasLines_) {
        cursor.insertText(note + QLatin1Char('\n'));
        noteShown_ = true;
        return;
    }
    cursor.insertText(note);
    noteShown_ = true;
    hasLines_ = true;
}
