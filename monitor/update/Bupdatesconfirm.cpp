/*
 * Puts the offer of a new version on screen and, when the user accepts, fetches the installer,
 * verifies its signature and starts it. The transfer runs on the event loop as a chain:
 * UpdateClick opens the file and sends the request, DownloadFinished closes the file and asks for
 * the signature, and SignatureFinished verifies and launches. The two reply pointers tell which
 * stage is running; with both null no transfer is active. Button clicks and the ends of both
 * transfers go through Guarded, which turns exceptions into an error report. UpdatesCheck has to
 * be set before the controls are built for its texts to appear.
 */
#include "monitor/update/Bupdatesconfirm.h"

#include "monitor/core/Core.h"
#include "monitor/update/Bupdatescheck.h"
#include "monitor/update/Signature.h"
#include "monitor/update/Timeutils.h"

#include <QCoreApplication>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <stdexcept>

namespace tarnwick {

namespace {

const QColor kBand(0, 64, 128);
const QColor kWhite(255, 255, 255);

// The automatic fill is what makes the Window colour show, since a child widget otherwise leaves
// its background to the parent. Without a text colour the palette's own is kept.
void Paint(QWidget *w, const QColor &background, const QColor *text = nullptr)
{
    QPalette p = w->palette();
    p.setColor(QPalette::Window, background);
    if (text) p.setColor(QPalette::WindowText, *text);
    w->setPalette(p);
    w->setAutoFillBackground(true);
}

QLabel *BandLabel(const QString &text, const QString &family, int points, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    QFont f(family);
    f.setPointSize(points);
    label->setFont(f);
    Paint(label, kBand, &kWhite);
    return label;
}

// QProgressBar works in int while transfers are counted in 64 bits, so 3000000000 becomes
// 2147483647 and a negative count becomes 0.
int Clamp32(qint64 v) { return static_cast<int>(std::clamp<qint64>(v, 0, INT_MAX)); }

bool HttpSuccess(const QNetworkReply &reply)
{
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() && status.toInt() >= 200 && status.toInt() < 299;
}

// Separates a broken transfer from a complete answer with an error status. A 404 reply carries a
// status and a content error, so it does not count as failed here; a connection lost halfway may
// also have a status, but its error code lies below the content errors and does count. An aborted
// reply is a failure for the same reason.
bool TransportFailed(const QNetworkReply &reply)
{
    const QNetworkReply::NetworkError e = reply.error();
    if (e == QNetworkReply::NoError) return false;
    return !reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() ||
           e < QNetworkReply::ContentAccessDenied;
}

} // namespace

LocalOnlyBrowser::LocalOnlyBrowser(const QUrl &document, QWidget *parent) : QTextBrowser(parent), document_(document)
{
    // Both settings come before setSource, and document_ is already initialised by then, because
    // loading the page calls loadResource, which compares against it.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    // An empty description is an empty page, not a document that failed to load.
    if (QFileInfo(document_.toLocalFile()).size() > 0) setSource(document_, QTextDocument::HtmlResource);
}

QVariant LocalOnlyBrowser::loadResource(int type, const QUrl &name)
{
    // The address must match exactly. An image or style sheet named by the description goes down
    // the refusing path even when it lies in the same directory.
    if (name == document_) return QTextBrowser::loadResource(type, name);
    ++RefusedResources;
    // Not an empty QVariant: for that the document would open the named file itself, be it
    // another user file or an endless device.
    return QVariant(QByteArray());
}

// The key function is called with its namespace because the member of the same name would hide it.
BUpdatesConfirm::BUpdatesConfirm(QWidget *parent)
    : QFrame(parent), PublisherKey(tarnwick::PublisherKey())
{
    // window() is evaluated when the message is shown, not here, so the box belongs to whatever
    // window holds the component by then.
    ShowMessage = [this](const QString &title, const QString &text) {
        QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Ok, window());
        box.exec();
    };
    ShowError = [](const QString &text) { ReportError(text); };
    StartInstaller = [](const QString &path) { return QProcess::startDetached(path, QStringList()); };
    Quit = [] { QCoreApplication::quit(); };
    progressTimer_.setSingleShot(true);
    // Fires once at the end of an interval and draws the newest numbers if pieces arrived since
    // the last drawing.
    connect(&progressTimer_, &QTimer::timeout, this, [this] {
        if (!progressShown_) ShowProgress();
    });
}

BUpdatesConfirm::~BUpdatesConfirm()
{
    // A transfer still running must not report into a half-destroyed component.
    for (QNetworkReply *reply : {download_.data(), signatureReply_.data()}) {
        if (!reply) continue;
        // The order matters: abort() emits finished, which would run the completion handler if it
        // were still connected.
        reply->disconnect(this);
        reply->abort();
    }
    // Still null when BuildControls never ran, in which case the delete does nothing.
    delete Downloader;
}

// Exceptions must not travel through Qt's signal delivery, so handlers connected to signals are
// called from here. Code that calls a click method directly gets the exception itself.
void BUpdatesConfirm::Guarded(void (BUpdatesConfirm::*handler)())
{
    try {
        (this->*handler)();
    } catch (const std::exception &e) {
        ShowError(QString::fromUtf8(e.what()));
    }
}

void BUpdatesConfirm::BuildControls()
{
    // Later calls return here, so the texts taken from UpdatesCheck are those of the first call.
    if (ControlsPending != 1) return;
    ControlsPending = 0;

    setFrameShape(QFrame::NoFrame);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    const QString product = UpdatesCheck ? UpdatesCheck->ProductName : QString();
    auto *title = BandLabel(QStringLiteral("   ") + product, QStringLiteral("Arial Black"), 16, this);
    title->setObjectName(QStringLiteral("TitleLabel"));
    layout->addWidget(title);

    // The description goes through a file so that the browser sees it as a local document.
    const QString description = UpdatesCheck ? UpdatesCheck->UpdateDescription : QString();
    // Rebuilding the text line by line gives it uniform CR LF endings, whatever mix the reply
    // used.
    QString html;
    for (const QString &line : SplitLines(description)) html += line + QStringLiteral("\r\n");
    const QString htmlPath = DataDirectory() + QStringLiteral("temp.html");
    QFile htmlFile(htmlPath);
    const bool written = htmlFile.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                         htmlFile.write(html.toUtf8()) == html.toUtf8().size();
    // Closing flushes the text to disk before the browser opens the same path below.
    htmlFile.close();
    QWidget *view = nullptr;
    // If the file could not be written in full, the description is still shown, as plain text with
    // its markup visible.
    if (UseBrowser && written) {
        view = new LocalOnlyBrowser(QUrl::fromLocalFile(htmlPath), this);
        view->setObjectName(QStringLiteral("DescriptionBrowser"));
    } else {
        auto *text = new QPlainTextEdit(this);
        text->setReadOnly(true);
        text->setPlainText(html);
        text->setObjectName(QStringLiteral("DescriptionText"));
        view = text;
    }
    layout->addWidget(view, 1);

    auto *credit = BandLabel(QStringLiteral("Update service by Kelvara\n"
                                            "Every installer is checked against the publisher's signature"),
                             QStringLiteral("Veranda"), 10, this);
    credit->setObjectName(QStringLiteral("CreditLabel"));
    credit->setAlignment(Qt::AlignCenter);
    layout->addWidget(credit);

    ProgressPanel = new QWidget(this);
    ProgressPanel->setObjectName(QStringLiteral("ProgressPanel"));
    Paint(ProgressPanel, kWhite);
    auto *progressLayout = new QVBoxLayout(ProgressPanel);
    progressLayout->setContentsMargins(0, 0, 0, 0);
    progressLayout->setSpacing(0);
    ProgressBar = new QProgressBar(ProgressPanel);
    ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
    ProgressBar->setFixedHeight(20);
    // A range of 0 to 0 makes the bar a busy indicator until a total size is known.
    ProgressBar->setRange(0, 0);
    ProgressBar->setValue(0);
    progressLayout->addWidget(ProgressBar);
    StatusLabel = BandLabel(QString(), QStringLiteral("Veranda"), 10, ProgressPanel);
    StatusLabel->setObjectName(QStringLiteral("StatusLabel"));
    StatusLabel->setAlignment(Qt::AlignCenter);
    progressLayout->addWidget(StatusLabel);
    ProgressPanel->setMinimumHeight(25);
    ProgressPanel->hide();
    layout->addWidget(ProgressPanel);

    ButtonPanel = new QWidget(this);
    ButtonPanel->setObjectName(QStringLiteral("ButtonPanel"));
    Paint(ButtonPanel, kBand);
    struct ButtonLayout {
        const char *name;
        const char *caption;
        int left, width;
        void (BUpdatesConfirm::*handler)();
    };
    const ButtonLayout buttons[] = {
        {"UpdateButton", "&Update Now!", 56, 83, &BUpdatesConfirm::UpdateClick},
        {"RemindButton", "&Remind me in 5 days", 144, 139, &BUpdatesConfirm::RemindClick},
        {"DontRemindButton", "&Never remind me about updates again", 288, 195, &BUpdatesConfirm::DontRemindClick},
    };
    int nextLeft = 0;
    int height = 0;
    for (const ButtonLayout &b : buttons) {
        auto *button = new QPushButton(QString::fromLatin1(b.caption), ButtonPanel);
        button->setObjectName(QString::fromLatin1(b.name));
        // The designed widths, or more where this desktop's font needs it, keeping the gaps.
        const int width = std::max(b.width, button->sizeHint().width());
        // With the designed sizes the positions agree: 56 + 83 + 5 = 144 and 144 + 139 + 5 = 288.
        // If the first button needs 100 pixels, nextLeft becomes 161 and the second moves there
        // from 144, so the buttons do not overlap.
        const int left = std::max(b.left, nextLeft);
        height = std::max(height, button->sizeHint().height());
        button->setGeometry(left, 0, width, button->sizeHint().height());
        nextLeft = left + width + 5;
        // Copied by value into the lambda, because the table of buttons is gone by the time a
        // click arrives.
        const auto handler = b.handler;
        connect(button, &QPushButton::clicked, this, [this, handler] { Guarded(handler); });
    }
    ButtonPanel->setFixedHeight(height);
    // With the designed widths this is 288 + 195 + 5 = 488, which fits the window's 500.
    ButtonPanel->setMinimumWidth(nextLeft);
    layout->addWidget(ButtonPanel);

    Downloader = new QNetworkAccessManager(this);
}

void BUpdatesConfirm::ShowUpdateWindow()
{
    BuildControls();
    QWidget *w = window();
    w->resize(500, 300);
    w->setWindowTitle(QStringLiteral("New version available"));
    Paint(w, kBand);
    // exec() blocks until the dialog closes while its own event loop keeps a download going.
    // Whatever is still in transfer at that point is given up.
    if (auto *dialog = qobject_cast<QDialog *>(w); dialog && static_cast<QWidget *>(dialog) != this) {
        dialog->exec();
        AbandonDownload();
        return;
    }
    w->show();
}

void BUpdatesConfirm::AbandonDownload()
{
    // A window closed by the user while downloading gives the download up: finishing it later
    // would end the program out of the blue. What arrived so far is of no use.
    if (!download_ && !signatureReply_) return;
    for (QNetworkReply *reply : {download_.data(), signatureReply_.data()}) {
        if (!reply) continue;
        // Disconnected before the abort, so that DownloadFinished and SignatureFinished do not run
        // for a transfer the user dropped and no error is reported for it.
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    download_.clear();
    signatureReply_.clear();
    // Destroying the QFile closes it, which has to happen before the removal below, since Windows
    // does not delete a file that is held open.
    target_.reset();
    progressTimer_.stop();
    QFile::remove(DataDirectory() + QStringLiteral("Update.exe"));
    EndDownload();
}

void BUpdatesConfirm::CloseWindow()
{
    QWidget *w = window();
    // When the component has no parent it is its own window and stays open.
    if (w != this) w->close();
}

// Stores the current time in the user's regional format. If the write throws, the window is not
// closed and the choices remain available.
void BUpdatesConfirm::RemindClick()
{
    WriteReminderFile(FormatRegionalDateTime(Now(), Locale));
    CloseWindow();
}

// Stores "-1" in the place where RemindClick stores a date; a failed write leaves the window open
// here too.
void BUpdatesConfirm::DontRemindClick()
{
    WriteReminderFile(QStringLiteral("-1"));
    CloseWindow();
}

void BUpdatesConfirm::UpdateClick()
{
    // Downloader and the panels used below exist only after this step, so the method also works
    // without ShowUpdateWindow.
    BuildControls();
    if (download_ || signatureReply_) return; // one download at a time
    window()->setWindowTitle(QStringLiteral("Please wait... downloading your update!"));
    const QString path = DataDirectory() + QStringLiteral("Update.exe");
    ProgressPanel->show();
    ButtonPanel->hide();
    // Draws the exchanged panels at once instead of waiting for the event loop.
    repaint();

    target_ = std::make_unique<QFile>(path);
    // Truncating drops what an earlier attempt may have left under this name.
    if (!target_->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        target_.reset();
        throw std::runtime_error(("Unable to write to " + path).toStdString());
    }
    // Kept in a member because the signature's address and the expected file name are both derived
    // from it later, and they must belong to the same download.
    downloadUrl_ = UpdatesCheck ? UpdatesCheck->DownloadUrl : QString();
    progressReceived_ = progressTotal_ = 0;
    // True means there are no undrawn numbers, so a transfer that ends without progress does not
    // draw the zeros.
    progressShown_ = true;
    download_ = BoundedGet(*Downloader, QUrl(downloadUrl_), InstallerLimits);
    connect(download_, &QNetworkReply::readyRead, this, [this] {
        if (!download_ || !target_) return;
        const QByteArray piece = download_->readAll();
        // A short write, as on a full disk, ends the transfer. The abort leads to
        // DownloadFinished, which removes the partial file, so nothing may use download_ or
        // target_ after it.
        if (target_->write(piece) != piece.size()) download_->abort();
    });
    connect(download_, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64) {
        if (!download_) return; // ended by a limit within this same signal
        // The announced size is the Content-Length of the final reply, 0 when there is none (the
        // client reports the received size as the total once a transfer without one ends).
        const QVariant length = download_->header(QNetworkRequest::ContentLengthHeader);
        PacketReceived(received, length.isValid() ? length.toLongLong() : 0);
    });
    connect(download_, &QNetworkReply::finished, this, [this] { Guarded(&BUpdatesConfirm::DownloadFinished); });
}

// Records the numbers and draws them only when no interval is running. With 250 ms and pieces at
// 0, 100 and 200 ms, the first is drawn at once, the second is overwritten unseen, and the third
// is drawn by the timer at 250 ms.
void BUpdatesConfirm::PacketReceived(qint64 received, qint64 total)
{
    progressReceived_ = received;
    progressTotal_ = std::max<qint64>(total, 0);
    progressShown_ = false;
    // The first piece at once, then at most one showing per interval; the last is shown when
    // the download ends.
    if (!progressTimer_.isActive()) {
        ShowProgress();
        progressTimer_.start(ProgressIntervalMs);
    }
}

void BUpdatesConfirm::ShowProgress()
{
    progressShown_ = true;
    const qint64 received = progressReceived_, total = progressTotal_;
    // The maximum is set before the value because QProgressBar ignores a value outside its current
    // range. With a total of 0 the bar stays a busy indicator; otherwise the received count is
    // capped at the total, so 5000 of 4000 gives a full bar while the label keeps the real
    // numbers.
    ProgressBar->setMaximum(Clamp32(total));
    ProgressBar->setValue(Clamp32(std::min(received, total > 0 ? total : received)));
    StatusLabel->setText(QStringLiteral("Got %1 bytes of %2 total").arg(received).arg(total));
    // Painted with the next pass of the event loop, never here: the tick must not wait for it.
    update();
}

void BUpdatesConfirm::EndDownload() { emit DownloadEnded(); }

void BUpdatesConfirm::DownloadFinished()
{
    // The member is cleared early so that the component no longer counts this transfer as running.
    // deleteLater leaves the reply usable until control returns to the event loop, and the rest of
    // this method still reads from it.
    QNetworkReply *reply = download_;
    if (!reply) return;
    reply->deleteLater();
    download_.clear();
    progressTimer_.stop();
    // Stopping the timer may have cancelled a pending drawing, so the final numbers are drawn
    // here.
    if (!progressShown_) ShowProgress();
    const QString path = target_->fileName();
    const QString broken = BrokenLimit(*reply);
    const bool failed = !broken.isEmpty() || TransportFailed(*reply);
    // Writes the bytes that readyRead has not taken yet, then flushes, since a full disk may show
    // up only when buffered data is written out. After a failed transfer nothing more is written.
    const bool stored = failed || (target_->write(reply->readAll()) >= 0 && target_->flush() &&
                                   target_->error() == QFileDevice::NoError);
    // Must be closed before the file is removed here, or read again and started by
    // SignatureFinished.
    target_->close();
    target_.reset();

    if (failed || !stored) {
        // A partial installer is of no use and may be large.
        QFile::remove(path);
        // Emitted before the throw, so that listeners learn of the end on the failing path too.
        EndDownload();
        // A broken limit is the most precise reason and goes first. stored is also true when the
        // transfer failed, so the third text appears only when the transfer succeeded and the disk
        // did not.
        const QString why = !broken.isEmpty() ? broken
                            : stored          ? reply->errorString()
                                              : QStringLiteral("Unable to write to ") + path;
        throw std::runtime_error((QStringLiteral("The update could not be downloaded: ") + why).toStdString());
    }
    // An error status: the body stays in the file, is never started, and nothing is said.
    if (!HttpSuccess(*reply)) {
        EndDownload();
        return;
    }

    // The signature is expected beside the installer: for "Setup.exe" the request asks for
    // "Setup.exe.minisig". The check continues in SignatureFinished.
    signatureReply_ = BoundedGet(*Downloader, QUrl(downloadUrl_ + QStringLiteral(".minisig")), SignatureLimits);
    connect(signatureReply_, &QNetworkReply::finished, this, [this] { Guarded(&BUpdatesConfirm::SignatureFinished); });
}

void BUpdatesConfirm::SignatureFinished()
{
    QNetworkReply *reply = signatureReply_;
    if (!reply) return;
    reply->deleteLater();
    signatureReply_.clear();
    // A missing, oversized or refused signature becomes an empty one. That fails verification like
    // a forged one, so there is a single path for rejection.
    const QByteArray signature = reply->error() == QNetworkReply::NoError && BrokenLimit(*reply).isEmpty() &&
                                         HttpSuccess(*reply)
                                     ? reply->readAll()
                                     : QByteArray();
    const QString path = DataDirectory() + QStringLiteral("Update.exe");

    // The publisher signs the installer under the name it is published as: the last part of
    // the address the update server gave.
    const SignatureCheck check = VerifyMinisignFile(path, signature, PublisherKey, QUrl(downloadUrl_).fileName());
    if (!check.Valid) {
        // The rejected installer is deleted before the user is told. The exact reason goes to the
        // log, while the message stays general.
        QFile::remove(path);
        qWarning("Tarnwick: the downloaded update was rejected: %s", qPrintable(check.Reason));
        EndDownload();
        ShowMessage(QString(), QStringLiteral("The downloaded update could not be verified and has not been "
                                              "installed. Please try again later."));
        return;
    }

    const QString product = UpdatesCheck ? UpdatesCheck->ProductName : QString();
    ShowMessage(QString(), product + QStringLiteral(" has finished downloading the update. The application will now "
                                                    "close, and the update installer will be launched."));
    // A newly written file has no execute permission on Unix systems, and starting it would fail
    // there. The existing permissions are kept.
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner | QFileDevice::ExeUser);
    if (!StartInstaller(path)) {
        // Ending now would leave the user with neither the old program nor the new one running.
        EndDownload();
        throw std::runtime_error(("The update installer " + path + " could not be started").toStdString());
    }
    // quit() only asks the event loop to end and then returns, so the signal and the closing of
    // the window still happen.
    Quit();
    EndDownload();
    CloseWindow();
}

} // namespace tarnwick
