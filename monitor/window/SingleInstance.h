// Keeps Tarnwick to one running copy per user: the first start listens on a local socket, a
// second start asks it to come to the front and is told to end before it shows any window.
#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace tarnwick {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // serverName: the local socket's name; empty means the per-user name of the program.
    explicit SingleInstance(const QString &serverName = QString(), QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when this is the first running copy (it now listens); false when another copy runs
    // (it has been asked to come to the front, and this start should end).
    bool TryBecomePrimary();

    QString ServerName() const { return name_; }
    static QString DefaultServerName();

signals:
    // Another start of the program asked this one to come to the front.
    void ActivationRequested();

private:
    bool AskPrimaryToActivate();
    void OnNewConnection();

    QString name_;
    QLocalServer *server_ = nullptr;
};

} // namespace tarnwick
