// The content of the update window: the offer of a new version with its description, the three
// choices, and the signed download of the installer with its progress.
#pragma once

#include "monitor/update/BoundedRequest.h"

#include <QFrame>
#include <QDateTime>
#include <QLocale>
#include <QPointer>
#include <QString>
#include <QTextBrowser>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>

class QFile;
class QLabel;
class QNetworkAccessManager;
class QNetworkReply;
class QProgressBar;
class QPushButton;
class QWidget;

namespace tarnwick {

class TBUpdatesCheck;

// Shows the description from the local file only: no other file and no remote content is ever
// read (a refused resource must still return a value, or the document opens the file itself),
// and links are not followed. QTextBrowser runs no scripts.
class LocalOnlyBrowser : public QTextBrowser {
    Q_OBJECT
public:
    LocalOnlyBrowser(const QUrl &document, QWidget *parent);
    QVariant loadResource(int type, const QUrl &name) override;
    int RefusedResources = 0; // resources asked for and not loaded (for tests)

private:
    QUrl document_;
};

class BUpdatesConfirm : public QFrame {
    Q_OBJECT
public:
    explicit BUpdatesConfirm(QWidget *parent = nullptr);
    ~BUpdatesConfirm() override;

    // Builds the controls at the first call, then shows the window that holds this component
    // modally; returns when it closes.
    void ShowUpdateWindow();
    // The building step alone (ShowUpdateWindow calls it); tests drive the window without the
    // modal wait.
    void BuildControls();

    void UpdateClick();
    void RemindClick();     // throws std::runtime_error when the reminder file cannot be written
    void DontRemindClick(); // likewise

    QWidget *ButtonPanel = nullptr;
    QWidget *ProgressPanel = nullptr;
    QLabel *StatusLabel = nullptr;
    TBUpdatesCheck *UpdatesCheck = nullptr; // not owned
    QProgressBar *ProgressBar = nullptr;
    QNetworkAccessManager *Downloader = nullptr;
    std::int32_t ControlsPending = 1;

    // The publisher key downloads must be signed with (the build's, by default); empty verifies
    // nothing.
    QString PublisherKey;
    // Shows the description as plain text instead of in the browser (as when it cannot be shown).
    bool UseBrowser = true;
    // The outside world, replaceable in tests: a modal message box (title, text), the error report
    // of a handler, the detached start of the installer, the end of the application.
    std::function<void(const QString &, const QString &)> ShowMessage;
    std::function<void(const QString &)> ShowError;
    std::function<bool(const QString &)> StartInstaller;
    std::function<void()> Quit;
    QLocale Locale = QLocale::system();
    std::function<QDateTime()> Now = [] { return QDateTime::currentDateTime(); };
    // Bounds of the installer's download and of its signature's (README, "Updates").
    RequestLimits InstallerLimits = limits::kInstaller;
    RequestLimits SignatureLimits = limits::kSignature;
    // The progress is shown at most about this often: a fast link delivers thousands of pieces a
    // second, and painting each one starved the monitor window's tick.
    int ProgressIntervalMs = 250;

signals:
    // The download has ended, whatever the outcome (for tests).
    void DownloadEnded();

private:
    void PacketReceived(qint64 received, qint64 total);
    void ShowProgress();
    void DownloadFinished();
    void SignatureFinished();
    void EndDownload();
    void AbandonDownload();
    void CloseWindow();
    void Guarded(void (BUpdatesConfirm::*handler)());

    QPointer<QNetworkReply> download_;
    QPointer<QNetworkReply> signatureReply_;
    std::unique_ptr<QFile> target_;
    QString downloadUrl_;
    QTimer progressTimer_;
    qint64 progressReceived_ = 0, progressTotal_ = 0;
    bool progressShown_ = true;
};

} // namespace tarnwick
