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
class TDebug : public QWidget, public tessaro::DebugLog {
    Q_OBJECT

public:
    explicit TDebug(QWidget* parent = nullptr);

    // Lines are 8-bit text in the ANSI code page (Windows-1252).
    void AddLine(const std::string& text) override;
    void AddNumber(std::int32_t value) override;
    void HexDump(const std::uint8_t* data, std::uint32_t count) override;
    void AddFileName(const std::string& name) override;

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

    QPlainTextEdit* memo_ = nullptr;
    QTimer flushTimer_;
    QStringList pending_;
    // Tells "no line" from "one empty line", which the document cannot.
    bool hasLines_ = false;
    bool outerSizeFitted_ = false;
};
