#pragma once
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <string>
#include <vector>

#include "diag/debug_log.h"

class QPlainTextEdit;

// The debug window: one read-only log, hidden unless developer packaging shows it.
// Devices may send input reports in a steady stream, one per pass of the event
// loop. Handing each line to the text control at once would relayout and repaint
// the log for every report, so lines are queued and moved over in batches a few
// times a second; every reader of the log below sees the queued lines too.
// The log keeps only its newest lines (MaxLines()): a device that reports without
// pause would otherwise grow the process until it dies. Older lines are dropped from
// the top, and a note line in their place says how many went. While the window is
// hidden (its normal state) the lines wait in the queue, which costs a fraction of
// what the text control needs for them; they move over when the window is shown or
// the log is read.
class TDebug : public QWidget, public tessaro::DebugLog {
    Q_OBJECT

public:
    explicit TDebug(QWidget* parent = nullptr);

    // Lines are 8-bit text in the ANSI code page (Windows-1252).
    void AddLine(const std::string& text) override;
    void AddNumber(std::int32_t value) override;
    void HexDump(const std::uint8_t* data, std::uint32_t count) override;
    void AddFileName(const std::string& name) override;

    // How many of the newest lines the log keeps (besides the note line).
    static constexpr qsizetype kDefaultMaxLines = 100000;
    void SetMaxLines(qsizetype maxLines);
    qsizetype MaxLines() const { return maxLines_; }
    // The note shown in place of `dropped` older lines.
    static QString DroppedNote(qint64 dropped, qsizetype kept);

    // The log control, with every queued line already in it.
    QPlainTextEdit* Memo();
    // The log as 8-bit lines; empty after a clear.
    std::vector<std::string> Lines();
    // The log as shown, lines joined with '\n'.
    QString Text();

public slots:
    // Double-click on the log: empties it.
    void MemoDblClick(QObject* sender);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    // Makes the designed size the outer size once the window system reports the frame.
    void FitOuterSize();
    void QueueLine(QString line);
    // Moves at most maxLines queued lines into the control.
    void Flush(qsizetype maxLines);
    void FlushAll();
    void FlushBatch();
    // Removes the n oldest lines (n no more than are in the control).
    void DropOldest(qsizetype n);
    void ShowDroppedNote();

    QPlainTextEdit* memo_ = nullptr;
    QTimer flushTimer_;
    QStringList pending_;
    // Tells "no line" from "one empty line", which the document cannot.
    bool hasLines_ = false;
    bool outerSizeFitted_ = false;
    qsizetype maxLines_ = kDefaultMaxLines;
    qsizetype lineCount_ = 0; // log lines in the control, the note not counted
    qint64 dropped_ = 0;      // since the last clear
    bool noteShown_ = false;  // the control's first line is the note
};
