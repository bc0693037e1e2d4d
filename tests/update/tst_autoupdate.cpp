// The update window against a local server: the offer built at the first show, the reminder
// buttons, the download with its progress, the signature check and the installer start, and the
// update step that leads there.
#include "monitor/core/Core.h"
#include "monitor/update/Autoupdate.h"
#include "monitor/update/Bupdatescheck.h"
#include "monitor/update/Timeutils.h"
#include "monitor/update/UpdateStep.h"
#include "support/LocalHttpServer.h"
#include "support/MinisignFixture.h"
#include "support/StreamingServer.h"
#include "support/TestApp.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTextDocument>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>
#include <memory>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {
// The check and the window both get this time through their Now hooks in init, so the reminder
// file has one predictable content, 10.03.26 12:00:00 with the German locale.
const QDateTime kNow(QDate(2026, 3, 10), QTime(12, 0, 0));
const QString kFinished = QStringLiteral(
    "Tarnwick has finished downloading the update. The application will now close, and the update installer will be launched.");

// A figure of /proc/self/status in kB, -1 when absent.
qint64 MemoryKb(const char *field)
{
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly)) return -1;
    // The label is cut off by its length, so the field is passed with its colon: "VmRSS: 5120 kB"
    // leaves "5120 kB", whose first word gives 5120.
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Writing 5 to clear_refs makes the kernel set the peak mark, VmHWM, back to the current resident
// size. The memory limit in fastDownloadLetsTheTickRun is applied only when this returned true.
bool ResetPeakMemory()
{
    QFile f("/proc/self/clear_refs");
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

// A file that cannot be opened gives a marker rather than an empty array, so a comparison can tell
// a missing file from an empty one.
QByteArray ReadFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}
} // namespace

class TestAutoUpdate : public QObject {
    Q_OBJECT

    std::unique_ptr<ProgramDirScope> dir;
    std::unique_ptr<LocalHttpServer> server;
    std::unique_ptr<TBUpdatesCheck> check;
    std::unique_ptr<TfrmAutoUpdate> form;
    // Belongs to form: it is valid from init until cleanup resets the form.
    BUpdatesConfirm *confirm = nullptr;
    // Made once in initTestCase, which Qt Test runs before the first _data function. Those
    // functions run outside init and cleanup, so they may use the key but not the server, the
    // directory or the form.
    MinisignKey key;
    QList<QPair<QString, QString>> messages;
    QStringList errors, started;
    int quits = 0;

    QPushButton *Button(const char *name) { return confirm->findChild<QPushButton *>(name); }

    // Runs the modal window; action runs once it is up. The window is closed after it in any
    // case, so that a failed check inside it cannot leave the test waiting.
    void ShowAnd(const std::function<void()> &action)
    {
        // The zero timer fires from the event loop that the modal window runs, hence after it is
        // up. A failing QVERIFY in the action returns from the action only, so the close below is
        // still reached; an action that closed the window itself leaves nothing to close.
        QTimer::singleShot(0, form.get(), [this, action] {
            action();
            if (form->isVisible()) form->close();
        });
        confirm->ShowUpdateWindow();
    }

private slots:
    void initTestCase() { key = MakeMinisignKey(); }

    void init()
    {
        dir = std::make_unique<ProgramDirScope>();
        server = std::make_unique<LocalHttpServer>();
        QVERIFY(server->Listening());
        // Every check object of these tests, also the ones a test makes for itself, is led to the
        // local server by this variable. It needs the server's port, so the server comes first.
        qputenv("TARNWICK_UPDATE_HOST", server->HostPort().toLatin1());
        check = std::make_unique<TBUpdatesCheck>();
        check->ProductName = "Tarnwick";
        check->DownloadUrl = server->Url("/files/Update.exe");
        // The picture points at a remote address that the window must refuse;
        // firstShowBuildsTheOffer counts the refusal. The CRLF line ends show that temp.html gets
        // the text unaltered.
        check->UpdateDescription = "<html><body>\r\n<p>Version 1.2</p><img src=\"http://127.0.0.1:1/track.png\"></body></html>\r\n";
        // A fixed locale keeps the date format of remindin.dat the same on every machine.
        check->Locale = QLocale(QLocale::German);
        check->Now = [] { return kNow; };
        form = std::make_unique<TfrmAutoUpdate>();
        confirm = form->BUpdatesConfirm1;
        confirm->UpdatesCheck = check.get();
        confirm->PublisherKey = key.PublicKeyLine();
        confirm->Locale = QLocale(QLocale::German);
        confirm->Now = [] { return kNow; };
        messages.clear();
        errors.clear();
        started.clear();
        quits = 0;
        // Real boxes would wait for a click; these only record, so that a test can check both what
        // was said and that nothing was said.
        confirm->ShowMessage = [this](const QString &t, const QString &m) { messages.append({t, m}); };
        confirm->ShowError = [this](const QString &m) { errors.append(m); };
        // Returning true reports a started installer, after which the window is expected to call
        // Quit once.
        confirm->StartInstaller = [this](const QString &p) {
            started.append(p);
            return true;
        };
        confirm->Quit = [this] { ++quits; };
    }

    void cleanup()
    {
        // The form goes first, since its confirm object still points to the check. The directory
        // goes after everything that may hold files in it.
        form.reset();
        check.reset();
        server.reset();
        dir.reset();
        qunsetenv("TARNWICK_UPDATE_HOST");
    }

    void firstShowBuildsTheOffer()
    {
        QVERIFY(frmAutoUpdate == form.get());
        QCOMPARE(form->windowTitle(), QString("frmAutoUpdate"));
        // The controls are built at the first show, not in the constructor: this stays 1 until
        // then and is 0 afterwards.
        QCOMPARE(confirm->ControlsPending, 1);
        ShowAnd([this] {
            QCOMPARE(form->windowTitle(), QString("New version available"));
            // 500 wide, or wider where this desktop's font needs more room for the buttons.
            QVERIFY(form->width() >= 500);
            QCOMPARE(form->height(), 300);
            auto *title = confirm->findChild<QLabel *>("TitleLabel");
            QVERIFY(title);
            QCOMPARE(title->text(), QString("   Tarnwick"));
            QCOMPARE(title->font().family(), QString("Arial Black"));
            QCOMPARE(Button("UpdateButton")->text(), QString("&Update Now!"));
            QCOMPARE(Button("RemindButton")->text(), QString("&Remind me in 5 days"));
            QCOMPARE(Button("DontRemindButton")->text(), QString("&Never remind me about updates again"));
            QVERIFY(confirm->ButtonPanel->isVisible());
            QVERIFY(!confirm->ProgressPanel->isVisible());
            auto *browser = confirm->findChild<LocalOnlyBrowser *>("DescriptionBrowser");
            QVERIFY(browser);
            QVERIFY(browser->toPlainText().contains("Version 1.2"));
            QVERIFY(browser->RefusedResources >= 1); // the remote picture is never fetched
            form->close();
        });
        // The file is still there after the window has closed, and holds the description byte for
        // byte, CRLF included.
        QCOMPARE(ReadFile(dir->Path("temp.html")), check->UpdateDescription.toUtf8());
        QCOMPARE(confirm->ControlsPending, 0);
        // A second showing reuses the controls.
        ShowAnd([this] { form->close(); });
        // Had the second showing built the controls again, six buttons would be found here.
        QCOMPARE(confirm->findChildren<QPushButton *>().size(), 3);
    }

    void descriptionFallsBackToReadOnlyText()
    {
        // Set before BuildControls, which chooses between the browser and the plain text widget.
        // Called directly, it makes the controls without opening the modal window.
        confirm->UseBrowser = false;
        confirm->BuildControls();
        auto *text = confirm->findChild<QPlainTextEdit *>("DescriptionText");
        QVERIFY(text);
        QVERIFY(text->isReadOnly());
        // QPlainTextEdit gives its text back with bare line feeds, so the expected text is
        // converted. The markup itself appears as plain characters.
        QCOMPARE(text->toPlainText(), QString(check->UpdateDescription).replace("\r\n", "\n"));
    }

    void emptyDescriptionLeavesAnEmptyFile()
    {
        check->UpdateDescription.clear();
        confirm->BuildControls();
        // The empty array means that temp.html was written with no content; without the file
        // ReadFile would return its marker.
        QCOMPARE(ReadFile(dir->Path("temp.html")), QByteArray());
        QVERIFY(confirm->findChild<LocalOnlyBrowser *>("DescriptionBrowser")->toPlainText().isEmpty());
    }

    // The description comes from the update server: whatever it points at, the window reads no
    // file but its own temp.html (an endless device would hang the window and fill memory).
    void descriptionOpensNoOtherFile_data()
    {
        // The markup holds a %1 that the test fills with source. The type is the kind of resource
        // the document is asked for afterwards, so a picture row queries an image and a link row a
        // style sheet.
        QTest::addColumn<QString>("markup");
        QTest::addColumn<QString>("source");
        QTest::addColumn<int>("type");
        // Only the address is made here. The test body writes the file for each row and removes it
        // again.
        const QString owned = QUrl::fromLocalFile(QDir(QDir::tempPath()).filePath("tarnwick-owned.png")).toString();
        QTest::newRow("picture: a file the test owns") << "<img src=\"%1\">" << owned << int(QTextDocument::ImageResource);
        QTest::newRow("picture: the same by a relative name")
            << "<img src=\"%1\">" << "tarnwick-owned.png" << int(QTextDocument::ImageResource);
        QTest::newRow("style sheet: a file the test owns")
            << "<link rel=\"stylesheet\" type=\"text/css\" href=\"%1\">" << owned << int(QTextDocument::StyleSheetResource);
        QTest::newRow("background: a file the test owns") << "<table background=\"%1\"><tr><td>x</td></tr></table>" << owned
                                                          << int(QTextDocument::ImageResource);
        QTest::newRow("picture: an endless device") << "<img src=\"%1\">" << "file:///dev/zero" << int(QTextDocument::ImageResource);
        QTest::newRow("style sheet: an endless device")
            << "<link rel=\"stylesheet\" type=\"text/css\" href=\"%1\">" << "file:///dev/zero" << int(QTextDocument::StyleSheetResource);
    }

    void descriptionOpensNoOtherFile()
    {
        QFETCH(QString, markup);
        QFETCH(QString, source);
        QFETCH(int, type);
        // A real picture both beside the program and in the temporary folder: were it read, the
        // document would hold its bytes.
        QImage picture(37, 23, QImage::Format_RGB32);
        picture.fill(Qt::red);
        const QString ownedPath = QDir(QDir::tempPath()).filePath("tarnwick-owned.png");
        // Removes the copy in the shared temporary folder even when a check below returns early.
        // The copy in the program directory goes with that directory.
        const auto removeOwned = qScopeGuard([&] { QFile::remove(ownedPath); });
        // The copy beside temp.html is the one a relative name would find if it were resolved
        // against the page's own folder.
        QVERIFY(picture.save(ownedPath) && picture.save(dir->Path("tarnwick-owned.png")));
        check->UpdateDescription = "<html><body><p>Version 1.2</p>" + markup.arg(source) + "</body></html>\r\n";
        confirm->BuildControls();
        auto *browser = confirm->findChild<LocalOnlyBrowser *>("DescriptionBrowser");
        QVERIFY(browser);
        QVERIFY(browser->toPlainText().contains("Version 1.2"));
        browser->grab(); // pictures are asked for when the page is laid out and painted
        QVERIFY(browser->RefusedResources >= 1);
        // resource() gives what the document has cached or else asks the browser to load it, so
        // this is a second attempt at reading. A picture could come back as raw bytes or as a
        // QImage, hence both are tested.
        const QVariant loaded = browser->document()->resource(type, QUrl(source));
        QVERIFY2(loaded.toByteArray().isEmpty() && loaded.value<QImage>().isNull(), "the resource was read");
    }

    // "Remind me in 5 days" then later starts: silent within five days, asking after.
    void remindPostponesTheCheckByFiveDays()
    {
        server->Route("/keyaccess/checkupdate.php", LocalHttpServer::Reply(200, "0"));
        ShowAnd([this] { Button("RemindButton")->click(); });
        QVERIFY(!form->isVisible());
        QCOMPARE(ReadFile(dir->Path("remindin.dat")), QByteArray("10.03.26 12:00:00\r\n"));

        // A new object stands for a later program start: it can know of the reminder only through
        // remindin.dat. It needs the same locale as the window to read the date back.
        TBUpdatesCheck later;
        later.Locale = QLocale(QLocale::German);
        // Five days are 432000 seconds, so this is one second too early and no request may go out.
        // Exactly five days after the click, below, the check asks again.
        later.Now = [] { return kNow.addSecs(431999); };
        later.CheckForUpdates("Tarnwick", 1.1f);
        QCOMPARE(server->Requests.size(), 0);
        later.Now = [] { return kNow.addDays(5); };
        later.CheckForUpdates("Tarnwick", 1.1f);
        QCOMPARE(server->Requests.size(), 1);
    }

    void neverRemindSwitchesTheCheckOff()
    {
        ShowAnd([this] { Button("DontRemindButton")->click(); });
        QVERIFY(!form->isVisible());
        // The -1 takes the place of a date and has no end. The check below therefore needs neither
        // a fixed time nor a locale.
        QCOMPARE(ReadFile(dir->Path("remindin.dat")), QByteArray("-1\r\n"));
        TBUpdatesCheck later;
        later.CheckForUpdates("Tarnwick", 1.1f);
        QCOMPARE(later.NewVersionFound, 0);
        QCOMPARE(server->Requests.size(), 0);
    }

    void unwritableReminderIsReportedAndTheWindowStays()
    {
        // The parent folders do not exist, so the reminder cannot be created whatever rights the
        // test runs with. The ProgramDirScope resets the program directory in cleanup.
        SetProgramDirectory(dir->Path("no/such/dir"));
        ShowAnd([this] {
            // The click must leave the window open, so that the user can choose again; the other
            // two reminder tests expect it to close.
            Button("RemindButton")->click();
            QVERIFY(form->isVisible());
            form->close();
        });
        QCOMPARE(errors.size(), 1);
        QVERIFY(errors[0].startsWith("Unable to write to "));
    }

    void download_data()
    {
        // The two replies are complete HTTP responses. An empty signatureReply means that no
        // signature is offered at the address, and installed tells whether the installer must be
        // started or the file refused and deleted.
        QTest::addColumn<QByteArray>("installerReply");
        QTest::addColumn<QByteArray>("signatureReply");
        QTest::addColumn<bool>("keyInBuild");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("barMaximum");
        QTest::addColumn<bool>("installed");

        const QByteArray body = QByteArray("MZ update body ").repeated(400); // 6000 bytes
        const QByteArray goodSig = LocalHttpServer::Reply(200, key.Sign(body));
        QTest::newRow("signed, with Content-Length")
            << LocalHttpServer::Reply(200, body) << goodSig << true << "Got 6000 bytes of 6000 total" << 6000 << true;
        // Without a Content-Length the total is unknown and shown as 0. A maximum of 0 also makes
        // the progress bar a busy indicator instead of a percentage.
        QTest::newRow("signed, without Content-Length")
            << LocalHttpServer::Reply(200, body, false) << goodSig << true << "Got 6000 bytes of 0 total" << 0 << true;
        // The signature is valid in itself and covers these very bytes, but its key is not the one
        // in PublisherKey.
        QTest::newRow("signed by another key")
            << LocalHttpServer::Reply(200, body) << LocalHttpServer::Reply(200, MakeMinisignKey().Sign(body)) << true
            << "Got 6000 bytes of 6000 total" << 6000 << false;
        // One byte more than was signed: the download is complete at 6001 bytes, yet the signature
        // covers only the first 6000.
        QTest::newRow("file changed after signing")
            << LocalHttpServer::Reply(200, body + "!") << goodSig << true << "Got 6001 bytes of 6001 total" << 6001 << false;
        // Key and bytes are right here, but the signed comment names Other.exe. The window must
        // compare that name too, or one signed file of the publisher could be passed off as
        // another.
        QTest::newRow("signed by the publisher for another file")
            << LocalHttpServer::Reply(200, body)
            << LocalHttpServer::Reply(200, key.Sign(body, true, "timestamp:1700000000\tfile:Other.exe\thashed")) << true
            << "Got 6000 bytes of 6000 total" << 6000 << false;
        QTest::newRow("signature missing")
            << LocalHttpServer::Reply(200, body) << QByteArray() << true << "Got 6000 bytes of 6000 total" << 6000 << false;
        // With no key to check against, even a good signature must lead to refusal, not to a
        // skipped check.
        QTest::newRow("no publisher key in the build")
            << LocalHttpServer::Reply(200, body) << goodSig << false << "Got 6000 bytes of 6000 total" << 6000 << false;
    }

    void download()
    {
        QFETCH(QByteArray, installerReply);
        QFETCH(QByteArray, signatureReply);
        QFETCH(bool, keyInBuild);
        QFETCH(QString, status);
        QFETCH(int, barMaximum);
        QFETCH(bool, installed);
        // Through a redirect, as a download address often is; the signature lies beside the
        // address the program was given.
        server->Route("/files/Update.exe", LocalHttpServer::Redirect(server->Url("/mirror/Update.exe").toLatin1()));
        server->Route("/mirror/Update.exe", installerReply);
        // The signature is served only next to the original address. Were it looked for under
        // /mirror/, where the redirect leads, the signed rows would fail.
        if (!signatureReply.isEmpty()) server->Route("/files/Update.exe.minisig", signatureReply);
        if (!keyInBuild) confirm->PublisherKey.clear();
        // A file already lies at the target path. In the installed rows it must be replaced
        // completely, and in the refused rows nothing may remain under that name.
        QFile old(dir->Path("Update.exe"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("an older download, longer than the new one would be if it were not replaced");
        old.close();

        // The spy is connected before the click so that the signal cannot be missed. UpdateClick
        // returns while the download is still running, and wait runs the event loop until it ends.
        QSignalSpy ended(confirm, &BUpdatesConfirm::DownloadEnded);
        confirm->BuildControls();
        confirm->UpdateClick();
        QCOMPARE(form->windowTitle(), QString("Please wait... downloading your update!"));
        // The form is not shown in this test, so isVisible would be false for both panels.
        // isVisibleTo tells whether each would appear if the form were shown.
        QVERIFY(!confirm->ButtonPanel->isVisibleTo(form.get()));
        QVERIFY(confirm->ProgressPanel->isVisibleTo(form.get()));
        QVERIFY(ended.wait(10000));

        QCOMPARE(confirm->StatusLabel->text(), status);
        QCOMPARE(confirm->ProgressBar->maximum(), barMaximum);
        QVERIFY(errors.isEmpty());
        QCOMPARE(messages.size(), 1);
        QVERIFY(messages[0].first.isEmpty());
        const QString path = dir->Path("Update.exe");
        if (installed) {
            QCOMPARE(messages[0].second, kFinished);
            QCOMPARE(started, QStringList{path});
            QCOMPARE(quits, 1);
            // The body begins four bytes after the start of the first blank line, "\r\n\r\n"; the
            // headers before it must not be in the file.
            QCOMPARE(ReadFile(path), installerReply.mid(installerReply.indexOf("\r\n\r\n") + 4));
            QVERIFY(QFile::permissions(path) & QFileDevice::ExeOwner);
        } else {
            QCOMPARE(messages[0].second, QString("The downloaded update could not be verified and has not been installed. "
                                                 "Please try again later."));
            QVERIFY(started.isEmpty());
            QCOMPARE(quits, 0);
            // A refused installer is deleted, so it cannot be started by hand later.
            QVERIFY(!QFile::exists(path));
            QVERIFY(!confirm->ButtonPanel->isVisibleTo(form.get())); // stays in its downloading state
        }
    }

    void downloadErrorStatusStartsNothingAndSaysNothing()
    {
        server->Route("/files/Update.exe", LocalHttpServer::Reply(404, "<html>gone</html>"));
        // The signal comes for failed downloads as well, which lets the tests wait for the end in
        // the same way whatever the outcome.
        QSignalSpy ended(confirm, &BUpdatesConfirm::DownloadEnded);
        confirm->BuildControls();
        confirm->UpdateClick();
        QVERIFY(ended.wait(10000));
        QVERIFY(messages.isEmpty() && errors.isEmpty() && started.isEmpty());
        QCOMPARE(quits, 0);
        QCOMPARE(server->Requests.size(), 1); // no signature asked for
        // The body of the error reply is stored under the installer's name, but it is neither
        // checked nor started.
        QCOMPARE(ReadFile(dir->Path("Update.exe")), QByteArray("<html>gone</html>"));
    }

    void downloadThatCannotConnectIsReported()
    {
        check->DownloadUrl = QStringLiteral("http://127.0.0.1:%1/Update.exe").arg(LocalHttpServer::ClosedPort());
        QSignalSpy ended(confirm, &BUpdatesConfirm::DownloadEnded);
        confirm->BuildControls();
        confirm->UpdateClick();
        QVERIFY(ended.wait(10000));
        QCOMPARE(errors.size(), 1);
        // Only the fixed beginning is compared, as the rest is the network error's own text.
        QVERIFY(errors[0].startsWith("The update could not be downloaded: "));
        QVERIFY(messages.isEmpty() && started.isEmpty());
        QVERIFY(!QFile::exists(dir->Path("Update.exe")));
    }

    // A reply over its size cap or past its deadline fails like any network error: the partial
    // installer is deleted, and a signature over a limit verifies nothing.
    void downloadOverALimit_data()
    {
        // The rows apply three kinds of bad reply to the installer and then to its signature. The
        // reason is empty for the signature rows, because there the user sees the general message
        // and no network error.
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("onSignature");
        QTest::addColumn<QString>("reason");
        QTest::newRow("installer without end") << "endless" << false << "larger than 1048576 bytes";
        QTest::newRow("installer announced too large") << "announced" << false << "larger than 1048576 bytes";
        QTest::newRow("installer dripping") << "drip" << false << "no complete reply within 1.5 seconds";
        QTest::newRow("signature without end") << "endless" << true << "";
        QTest::newRow("signature announced too large") << "announced" << true << "";
        QTest::newRow("signature dripping") << "drip" << true << "";
    }

    void downloadOverALimit()
    {
        QFETCH(QString, reply);
        QFETCH(bool, onSignature);
        QFETCH(QString, reason);
        // The first two numbers return in the expected reasons: 1024 * 1024 is the 1048576 bytes
        // of the size message, and 1500 ms the 1.5 seconds of the deadline message.
        confirm->InstallerLimits = {1024 * 1024, 1500, 30000};
        confirm->SignatureLimits = {4096, 1500, 0};
        const QByteArray body = QByteArray("MZ update body ").repeated(400);
        const QByteArray path = onSignature ? "/files/Update.exe.minisig" : "/files/Update.exe";
        // For the signature rows the reply begins with a genuine signature. A program that used
        // what had arrived before the limit would accept it, so these rows show that a reply cut
        // off by a limit counts as none.
        const QByteArray start = onSignature ? key.Sign(body) : QByteArray("MZ");
        if (reply == "endless") server->Endless(path, LocalHttpServer::Head() + start);
        // Announces 2 to the power of 40 bytes and sends only a few. The size has to be refused
        // from the header, since the bytes themselves never exceed the cap.
        if (reply == "announced") server->Route(path, LocalHttpServer::Head(200, 1LL << 40) + start);
        // As bytes keep trickling in, a timeout on silence would not fire; only a deadline for the
        // whole reply ends this.
        if (reply == "drip") server->Drip(path, LocalHttpServer::Head(), start, 100); // never silent for long
        if (onSignature) server->Route("/files/Update.exe", LocalHttpServer::Reply(200, body));

        QSignalSpy ended(confirm, &BUpdatesConfirm::DownloadEnded);
        confirm->BuildControls();
        confirm->UpdateClick();
        QVERIFY(ended.wait(15000));
        QVERIFY(started.isEmpty());
        QCOMPARE(quits, 0);
        QVERIFY(!QFile::exists(dir->Path("Update.exe")));
        // The two failures take different ways: a failed signature download ends in the message
        // that the update could not be verified, a failed installer download in an error with its
        // reason.
        if (onSignature) {
            QVERIFY(errors.isEmpty());
            QCOMPARE(messages.size(), 1);
            QVERIFY(messages[0].second.startsWith("The downloaded update could not be verified"));
        } else {
            QVERIFY(messages.isEmpty());
            QCOMPARE(errors.size(), 1);
            QVERIFY2(errors[0].startsWith("The update could not be downloaded: ") && errors[0].contains(reason),
                     qPrintable(errors[0]));
            QCOMPARE(server->Requests.size(), 1); // no signature asked for
        }
    }

    // A fast installer download must leave the once-a-second tick running, and the program must
    // take the bytes as they come rather than queue them in memory (a queue of hundreds of
    // megabytes both fills memory and holds the tick). The server streams at full speed from its
    // own thread and ends the body only after a one-second timer of the program's thread has
    // fired twice; if the download starved the timer, the body would run on to the server's stop.
    void fastDownloadLetsTheTickRun()
    {
        // Only a bound in case the ticks never come: a quiet machine streams several gigabytes a
        // second over loopback, so a bound of a few would be reached before the second tick.
        const qint64 stop = 64LL * 1024 * 1024 * 1024;
        StreamingServer stream(stop);
        QVERIFY(stream.Listening());
        check->DownloadUrl = stream.Url("/files/Update.exe");
        confirm->InstallerLimits.MaxBytes = stop + 1;
        int ticks = 0;
        // Peak memory is measured from here (the kernel's peak mark is reset).
        const qint64 before = MemoryKb("VmRSS:");
        const bool peakReset = ResetPeakMemory();
        QTimer tick;
        connect(&tick, &QTimer::timeout, this, [&] {
            // Counted only while bytes arrive: the timer runs beside the download, not after it.
            if (ticks == 2 || stream.Sent() == 0 || ++ticks < 2) return;
            stream.EndBody();
        });
        QSignalSpy ended(confirm, &BUpdatesConfirm::DownloadEnded);
        ShowAnd([&] {
            tick.start(1000);
            Button("UpdateButton")->click();
            QVERIFY(ended.wait(120000));
        });
        tick.stop();
        QVERIFY2(!stream.ReachedStop(), "the timer did not fire while the download ran");
        QCOMPARE(ticks, 2);
        // Hundreds of megabytes streamed; the program held a few of them at a time.
        const qint64 grown = MemoryKb("VmHWM:") - before;
#if !defined(__SANITIZE_ADDRESS__) // the sanitizer keeps freed memory in quarantine
        if (peakReset) QVERIFY2(grown < 64 * 1024, qPrintable(QString("memory grew by %1 KB").arg(grown)));
#endif
        Q_UNUSED(grown);
        Q_UNUSED(peakReset);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.value(0)));
        // The whole body arrived and went as far as the signature check (none is offered).
        QCOMPARE(confirm->StatusLabel->text(), QString("Got %1 bytes of 0 total").arg(stream.Sent()));
        QCOMPARE(messages.size(), 1);
        QVERIFY(!QFile::exists(dir->Path("Update.exe")));
    }

    // Closing the window during the download gives it up: nothing is started later on.
    void closingTheWindowGivesTheDownloadUp()
    {
        // The request is taken and held without a reply, which keeps the download open until
        // AnswerHeld.
        server->Silent("/files/Update.exe");
        QSignalSpy ended(confirm, &BUpdatesConfirm::DownloadEnded);
        ShowAnd([this] {
            Button("UpdateButton")->click();
            // Waits until the request has reached the server; before that, closing the window
            // would not interrupt a running download. ShowAnd closes it right after this.
            QTRY_COMPARE(server->Requests.size(), 1);
        });
        // The signal has already come when the window is closed; nothing is left to wait for.
        QCOMPARE(ended.count(), 1);
        // The reply arrives after the download was given up, and the event loop then gets a chance
        // to deliver it. It must cause no message, no file and no installer start.
        server->AnswerHeld(LocalHttpServer::Reply(200, "MZ"));
        QCoreApplication::processEvents();
        QVERIFY(messages.isEmpty() && errors.isEmpty() && started.isEmpty());
        QCOMPARE(quits, 0);
        QVERIFY(!QFile::exists(dir->Path("Update.exe")));
    }

    void updateStep_data()
    {
        // An empty reminder means that no remindin.dat is written, an empty reply that no route is
        // set. The statuses list every text the status line gets, in order, and told lists the
        // boxes.
        QTest::addColumn<bool>("requested");
        QTest::addColumn<QByteArray>("reminder");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QStringList>("statuses");
        QTest::addColumn<QStringList>("told");
        QTest::addColumn<bool>("windowShown");
        const QString wait = kCheckingText;
        const QString none = kNoneText;
        const QString found = kFoundText;
        const QString malformed = QString(kFailedText) + "The update server's reply is malformed: it has fewer than three lines";
        // The lines are the answer 1 for a new version, the download address, the version and the
        // description. The short reply below stops after the address, one line under the minimum
        // of three.
        const QByteArray newVersion = LocalHttpServer::Reply(200, "1\r\nhttp://127.0.0.1:1/Update.exe\r\n1.2\r\n<p>new</p>\r\n");
        const QByteArray shortReply = LocalHttpServer::Reply(200, "1\r\nhttp://127.0.0.1:1/Update.exe\r\n");
        QTest::newRow("no new version") << false << QByteArray() << LocalHttpServer::Reply(200, "0")
                                        << QStringList{wait, none} << QStringList() << false;
        // No request was made: the status line claims no check.
        QTest::newRow("never remind") << false << QByteArray("-1\r\n") << QByteArray() << QStringList{wait, QString()}
                                      << QStringList() << false;
        QTest::newRow("new version") << false << QByteArray() << newVersion << QStringList{wait, found} << QStringList()
                                     << true;
        // An automatic check never opens a box: the failure stays on the status line for a while.
        QTest::newRow("malformed reply") << false << QByteArray() << shortReply
                                         << QStringList{wait, "for a while: " + malformed} << QStringList() << false;
        // Asked for by the user: the reminder does not decide, and every answer comes in a box.
        QTest::newRow("asked: no new version") << true << QByteArray("-1\r\n") << LocalHttpServer::Reply(200, "0")
                                               << QStringList{wait, none}
                                               << QStringList{"You have the latest version of Tarnwick."} << false;
        QTest::newRow("asked: malformed reply") << true << QByteArray("-1\r\n") << shortReply
                                                << QStringList{wait, QString()} << QStringList{malformed} << false;
        // The window itself is the answer here, so no box is expected even though the user asked.
        QTest::newRow("asked: new version") << true << QByteArray("-1\r\n") << newVersion << QStringList{wait, found}
                                            << QStringList() << true;
    }

    void updateStep()
    {
        QFETCH(bool, requested);
        QFETCH(QByteArray, reminder);
        QFETCH(QByteArray, reply);
        QFETCH(QStringList, statuses);
        QFETCH(QStringList, told);
        QFETCH(bool, windowShown);
        if (!reminder.isEmpty()) {
            QFile f(dir->Path("remindin.dat"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(reminder);
        }
        if (!reply.isEmpty()) server->Route("/keyaccess/checkupdate.php", reply);
        TBUpdatesCheck stepCheck;
        // Cleared so that the comparison at the end proves that the step itself hands its check to
        // the window.
        confirm->UpdatesCheck = nullptr;
        bool shown = false;
        QTimer closer;
        // When a version is found, the call below does not return until the modal window is
        // closed, so a repeating timer closes it from inside that event loop. Ticks that come
        // while the window is hidden, such as during the request, do nothing.
        connect(&closer, &QTimer::timeout, form.get(), [&] {
            if (!form->isVisible()) return;
            shown = true;
            form->close();
        });
        closer.start(10);
        QStringList seen, logged, answers;
        UpdateStepReports reports;
        // Lasting and passing status texts go into one list to keep their order; the prefix marks
        // the passing ones.
        reports.setStatus = [&](const QString &s) { seen.append(s); };
        reports.statusFor = [&](const QString &s) { seen.append("for a while: " + s); };
        reports.log = [&](const QString &s) { logged.append(s); };
        reports.tell = [&](const QString &title, const QString &text) {
            QCOMPARE(title, QStringLiteral("Tarnwick"));
            answers.append(text);
        };
        if (requested)
            RunRequestedUpdateCheck(stepCheck, *form, reports);
        else
            RunUpdateStep(stepCheck, *form, reports);
        QCOMPARE(seen, statuses);
        QCOMPARE(answers, told);
        QCOMPARE(shown, windowShown);
        // Every failure is in the log.
        const bool failed = QTest::currentDataTag() == QByteArray("malformed reply") ||
                            QTest::currentDataTag() == QByteArray("asked: malformed reply");
        // The failure is logged once whether it was shown on the status line or in a box. The
        // other rows must log nothing.
        QCOMPARE(logged.size(), failed ? 1 : 0);
        if (windowShown) {
            QCOMPARE(confirm->UpdatesCheck, &stepCheck);
            // The version travels as a float: the float nearest to 1.1, written with 15
            // significant digits, is 1.10000002384186.
            QCOMPARE(server->Requests[0].Target, QByteArray("/keyaccess/checkupdate.php?ver=1.10000002384186&prod=Tarnwick"));
        }
    }

    // apt updates an installed copy: even with a new version announced, nothing is asked,
    // downloaded or shown, and the status line says who keeps it up to date.
    void packagedCopyAsksNothing()
    {
        // The server offers a new version on purpose: if the packaged copy asked after all, the
        // request count, the window and NewVersionFound would show it.
        server->Route("/keyaccess/checkupdate.php",
                      LocalHttpServer::Reply(200, "1\r\nhttp://127.0.0.1:1/Update.exe\r\n1.2\r\n<p>new</p>\r\n"));
        const auto before = server->Requests.size();
        TBUpdatesCheck stepCheck;
        QStringList seen;
        UpdateStepReports reports;
        reports.setStatus = [&](const QString &s) { seen.append(s); };
        // The first argument says that this copy is a packaged one. Only setStatus is filled in,
        // as this path is expected to report through nothing else.
        RunUpdateStepAs(true, stepCheck, *form, reports);
        QCOMPARE(seen, QStringList{QString::fromLatin1(kPackagedUpdateText)});
        QCOMPARE(server->Requests.size(), before);
        QVERIFY(!form->isVisible());
        QCOMPARE(stepCheck.NewVersionFound, 0);
    }
};

// Supplies main with the application object and runs the slots. The moc file is included because a
// class with Q_OBJECT is declared in this source file and not in a header.
QTEST_MAIN(TestAutoUpdate)
#include "tst_autoupdate.moc"
