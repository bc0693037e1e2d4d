#include "monitor/window/SingleInstance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

#include <unistd.h>

namespace tarnwick {

namespace {

const QByteArray kActivate = QByteArrayLiteral("activate\n");
constexpr int kConnectTimeoutMs = 1000;

// Where the name lives: the user's private runtime folder (XDG_RUNTIME_DIR, or the one Qt makes
// with owner-only rights when that is not set), so that no other user can hold or fake the name.
QString SocketFolder()
{
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return !runtime.isEmpty() && QDir(runtime).exists() ? runtime : QDir::tempPath();
}

} // namespace

QString SingleInstance::DefaultServerName()
{
    return SocketFolder() + QStringLiteral("/tarnwick-") + QString::number(::getuid());
}

SingleInstance::SingleInstance(const QString &serverName, QObject *parent)
    : QObject(parent), name_(serverName.isEmpty() ? DefaultServerName() : serverName)
{
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::AskPrimaryToActivate()
{
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (!socket.waitForConnected(kConnectTimeoutMs)) return false;
    socket.write(kActivate);
    socket.waitForBytesWritten(kConnectTimeoutMs);
    socket.disconnectFromServer();
    return true;
}

bool SingleInstance::TryBecomePrimary()
{
    if (server_) return true;
    // Two starts at the same moment must not both decide that the socket is stale and remove
    // each other's: the check and the listen happen under a lock file (a crashed holder's lock
    // is recognised as stale by its process id).
    QLockFile guard(name_ + QStringLiteral(".lock"));
    guard.setStaleLockTime(0);
    if (!guard.tryLock(5000)) return !AskPrimaryToActivate();

    if (AskPrimaryToActivate()) return false;

    // Nobody answers: whatever is left under the name belongs to a copy that has ended.
    QLocalServer::removeServer(name_);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name_)) {
        // Without the socket this copy cannot be found, but it still runs.
        delete server_;
        server_ = nullptr;
        return true;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::OnNewConnection);
    return true;
}

void SingleInstance::OnNewConnection()
{
    while (QLocalSocket *socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        auto handle = [this, socket] {
            if (!socket->canReadLine()) return;
            if (socket->readLine() == kActivate) emit ActivationRequested();
            socket->disconnectFromServer();
        };
        connect(socket, &QLocalSocket::readyRead, this, handle);
        handle();
    }
}

} // namespace tarnwick
