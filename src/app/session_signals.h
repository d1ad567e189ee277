#pragma once
// SIGTERM and SIGHUP, as a session manager sends them at logout, brought into the
// event loop: the handler only writes the signal's number into a pipe, and a socket
// notifier reads it back on the window's thread.
#include <QObject>

class QSocketNotifier;

namespace tessaro {

class TMain;

class SessionEndSignals final : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; one object at a time. The destructor puts the previous ones back.
    explicit SessionEndSignals(QObject* parent = nullptr);
    ~SessionEndSignals() override;

signals:
    void Received(int signal);

private:
    void Drain();

    int readFd_ = -1;
    int writeFd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};

// The window ends its session on these signals: a write stops at the next block
// boundary, then the window closes as on EXIT.
void CloseOnSessionEnd(TMain& window);

} // namespace tessaro
