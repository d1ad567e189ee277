#pragma once
#include <QAbstractListModel>
#include <QFont>
#include <QListView>
#include <QRawFont>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "common/debug_log.h"
#include "diag/log_line_store.h"

namespace tessaro {

// The debug log's lines for a list view: the note on the dropped lines first (once
// any went), then the kept lines, oldest first. The lines live in the store alone;
// the view draws the few rows it shows from it, so a full log costs the store and
// nothing more. Appended lines reach the view in batches (Publish), so a device that
// reports every millisecond does not make the view lay itself out for every line.
class DebugLogModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit DebugLogModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    void Append(const QString& line);
    // Appends the line written into the returned bytes (UTF-8) once Close() is called.
    std::string& Open() { return lines_.Open(); }
    void Close();
    void Clear();
    void SetMaxLines(qsizetype maxLines);
    qsizetype MaxLines() const { return maxLines_; }
    // Tells the view what changed since the last call. rowsMayShift: a full log may
    // move its lines up under rows that stay (nothing in the view follows a line);
    // true when it did, the rows being the same.
    bool Publish(bool rowsMayShift = false);
    // 1 while the view shows the note as its first row.
    int NoteRowsShown() const { return NoteRows(); }
    bool Unpublished() const;

    // The log as it stands, the note first (published or not).
    qsizetype LineCount() const { return static_cast<qsizetype>(lines_.Size()) + (dropped_ > 0 ? 1 : 0); }
    QString LineAt(qsizetype i) const;

    static QString DroppedNote(qint64 dropped, qsizetype kept);

private:
    void DropOldest(qsizetype n);
    int NoteRows() const { return shownNote_ ? 1 : 0; }

    LogLineStore lines_;
    qsizetype maxLines_ = 100000;
    qint64 dropped_ = 0; // since the last clear; the first kept line's number among all appended
    // What the view has been told: the note, and the lines numbered from shownFirst_ on.
    bool shownNote_ = false;
    qint64 shownDropped_ = 0;
    qint64 shownFirst_ = 0;
    qsizetype shownCount_ = 0;
};

// Draws a log row as the style's own item delegate does, but lays its text out once:
// the style's path shapes each row's text several times a paint, which a log
// repainted 25 times a second under a flood of reports cannot afford. Rows the
// quick path cannot draw alike (focus frame, text wider than the row, several
// lines) go the style's way.
class LogLineDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    // Printable ASCII in a fixed-pitch font, as the text layout places it: a glyph for
    // each character one advance after the other, so a dump line needs no shaping.
    struct AsciiGlyphs {
        QFont font;
        bool built = false;
        bool usable = false;
        QRawFont raw;
        std::array<quint32, 95> index{}; // of the characters 0x20..0x7E
        qreal left = 0;
        qreal advance = 0;
        qreal baseline = 0; // from the top of the line
        qreal height = 0;
    };
    const AsciiGlyphs& GlyphsFor(const QFont& font) const;
    // Draws text (printable ASCII) in textRect as drawText would; false when it cannot.
    bool DrawAscii(QPainter* painter, const QRect& textRect, const QFont& font, const QString& text) const;

    mutable AsciiGlyphs glyphs_;
};

// The log's list view. Qt's list view lays every row out again after any change of
// data, in case a row changed its size; these rows are one line of one font each,
// and a full log moves its texts up under all of them 25 times a second, so only the
// rows in view are drawn again.
class LogView : public QListView {
    Q_OBJECT
public:
    using QListView::QListView;

protected:
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles) override;
};

} // namespace tessaro

// The debug window: one read-only log, hidden unless developer packaging shows it.
// The log keeps only its newest lines (MaxLines()): a device that reports without
// pause would otherwise grow the process until it dies. Older lines are dropped from
// the top, and a note line in their place says how many went.
class TDebug : public QWidget, public tessaro::DebugLog {
    Q_OBJECT

public:
    explicit TDebug(QWidget* parent = nullptr);

    // Lines are 8-bit text in the ANSI code page (Windows-1252).
    void AddLine(const std::string& text) override;
    void AddNumber(std::int32_t value) override;
    void HexDump(const std::uint8_t* bytes, std::uint32_t count) override;
    void AddFileName(const std::string& name) override;

    // How many of the newest lines the log keeps (besides the note line).
    static constexpr qsizetype kDefaultMaxLines = 100000;
    void SetMaxLines(qsizetype maxLines);
    qsizetype MaxLines() const { return model_.MaxLines(); }
    // The note shown in place of `dropped` older lines.
    static QString DroppedNote(qint64 dropped, qsizetype kept);

    // The log control, showing every line appended so far.
    QListView* Memo();
    // The log as 8-bit lines; empty after a clear.
    std::vector<std::string> Lines();
    // The log as shown, lines joined with '\n'.
    QString Text();
    // The selected lines, joined with '\n' in log order: what a copy puts on the clipboard.
    QString SelectedText() const;

public slots:
    // Double-click on the log: empties it.
    void MemoDblClick(QObject* sender);
    // Copies the selected lines to the clipboard.
    void CopySelection();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    // Makes the designed size the outer size once the window system reports the frame.
    void FitOuterSize();
    void QueueLine(const QString& line);
    // A line of ASCII text, its own UTF-8: straight into the store.
    void QueueAscii(std::string_view text);
    // After a line was written into the model's open line.
    void LineQueued();
    void Flush();

    tessaro::DebugLogModel model_;
    QListView* memo_ = nullptr;
    QTimer flushTimer_;
    bool outerSizeFitted_ = false;
};
