#include "monitor/options/DesktopNotices.h"

#include "monitor/accounting/FapTick.h"
#include "monitor/alerts/DesktopNotifier.h"
#include "monitor/capture/CaptureHelper.h"
#include "monitor/core/Notices.h"
#include "monitor/options/Mainunit.h"
#include "monitor/window/Guiunit.h"

#include <QBoxLayout>
#include <QLabel>

#include <algorithm>

#include <pwd.h>
#include <unistd.h>

namespace tarnwick {

namespace {

QString UserName()
{
    if (const passwd *entry = ::getpwuid(::getuid()); entry && entry->pw_name) return QString::fromLocal8Bit(entry->pw_name);
    const QString name = qEnvironmentVariable("USER");
    return name.isEmpty() ? QStringLiteral("USER") : name;
}

QLabel *NoticeLabel(const QString &name, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    label->setWordWrap(true);
    // Values come from files a user may have mistyped: shown as they are, never as markup.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse); // the commands can be copied
    label->setFrameShape(QFrame::StyledPanel);
    label->setMargin(4);
    // Readable on the form's own colour too (the row of buttons sits on it).
    label->setAutoFillBackground(true);
    label->setBackgroundRole(QPalette::Base);
    label->setForegroundRole(QPalette::Text);
    label->hide();
    return label;
}

} // namespace

DesktopNotices::DesktopNotices(TfrmGui &gui, QWidget &options, const MonitorState &state, Notify notify)
    : QObject(&gui), User(UserName()), gui_(gui), options_(options), state_(state), notify_(std::move(notify))
{
    // The rights advice under the device list, where the capture is chosen; the settings problems
    // above the dialog's buttons, whichever page is open.
    if (auto *page = options_.findChild<QWidget *>(QStringLiteral("TabSheet2")))
        if (auto *layout = qobject_cast<QBoxLayout *>(page->layout())) {
            rightsLabel_ = NoticeLabel(QStringLiteral("CaptureRightsLabel"), page);
            layout->insertWidget(1, rightsLabel_);
        }
    if (auto *layout = qobject_cast<QBoxLayout *>(options_.layout())) {
        settingsLabel_ = NoticeLabel(QStringLiteral("SettingsProblemsLabel"), &options_);
        layout->insertWidget(std::max(0, layout->count() - 1), settingsLabel_);
    }
    if (gui_.Ticks) connect(gui_.Ticks, &TickBus::Ticked, this, &DesktopNotices::OnTick);
    // Default connection: a history that fails on its writer thread is queued onto this one.
    connect(&Notices::Instance(), &Notices::Changed, this, &DesktopNotices::OnNoticesChanged);
    OnNoticesChanged(); // what the settings already said while they were read at start
}

QString DesktopNotices::RightsAdvice(CaptureDenial denial, const QString &helperPath, const QString &user)
{
    switch (denial) {
    case CaptureDenial::None:
        return QString();
    case CaptureDenial::NotAllowedToRun:
        return QStringLiteral("Tarnwick counts nothing: you may not capture. Only root and the members of the group "
                              "tarnwick-capture may run the capture helper. An administrator adds you with\n"
                              "    sudo adduser %1 tarnwick-capture\n"
                              "then log out and log in again: the group counts from your next login.")
            .arg(user);
    case CaptureDenial::HelperWithoutRights:
        return QStringLiteral("Tarnwick counts nothing: its capture helper has no capture rights (%1). With the "
                              "package, an administrator answers \"yes\" to \"sudo dpkg-reconfigure tarnwick\" and adds "
                              "you to the group tarnwick-capture with\n"
                              "    sudo adduser %2 tarnwick-capture\n"
                              "then log out and log in again. A build of your own: "
                              "sudo setcap cap_net_raw,cap_net_admin=eip %1")
            .arg(helperPath, user);
    }
    return QString();
}

void DesktopNotices::OnTick(const TickResult &r)
{
    captureBusy_ = !r.CaptureProblem.isEmpty();
    const QString line = gui_.StatusText();
    if (line.isEmpty() || line == shown_) {
        other_.clear();
        otherTicks_ = 0;
    } else if (line == other_) {
        ++otherTicks_;
    } else {
        other_ = line;
        otherTicks_ = 0;
    }
    ShowRights();
    Refresh();
}

void DesktopNotices::ShowRights()
{
    const CaptureDenial denial = state_.CaptureDenied;
    const QString advice = denial == CaptureDenial::None ? QString() : RightsAdvice(denial, CaptureHelperPath(), User);
    if (rightsLabel_ && (rightsLabel_->text() != advice || rightsLabel_->isHidden() != advice.isEmpty())) {
        rightsLabel_->setText(advice);
        rightsLabel_->setVisible(!advice.isEmpty());
        Fit();
    }
    if (advice.isEmpty() || rightsNotified_) return;
    // Loudly, once a run: the first start after an upgrade that took the rights away counts
    // nothing, and the status line alone is easily missed while the window sits in the tray.
    rightsNotified_ = true;
    if (notify_) notify_(QStringLiteral("Tarnwick may not capture"), advice);
}

void DesktopNotices::OnNoticesChanged()
{
    const QStringList problems = Notices::Instance().SettingsProblems();
    if (settingsLabel_) {
        // A few lines at most: the dialog grows to show them (stderr and /status list them all).
        constexpr int kListed = 5;
        QString list;
        if (!problems.isEmpty()) list = QStringLiteral("Settings that could not be used:\n") + problems.mid(0, kListed).join(QLatin1Char('\n'));
        if (problems.size() > kListed) list += QStringLiteral("\n(and %1 more)").arg(problems.size() - kListed);
        if (settingsLabel_->text() != list || settingsLabel_->isHidden() != list.isEmpty()) {
            settingsLabel_->setText(list);
            settingsLabel_->setVisible(!list.isEmpty());
            Fit();
        }
    }
    if (problems.isEmpty()) {
        settingsText_.clear();
        settingsPending_ = false;
    } else {
        settingsText_ = problems.size() == 1
                            ? QStringLiteral("Settings: %1").arg(problems.first())
                            : QStringLiteral("Settings: %1 (and %2 more, listed in the options)").arg(problems.first()).arg(problems.size() - 1);
        for (const QString &problem : problems)
            if (!settingsSeen_.contains(problem)) {
                settingsSeen_ << problem;
                settingsPending_ = true; // a new one: said once more
            }
    }
    Refresh();
}

// The status line shows one text at a time, and other writers use it too. Their order:
// 1. the capture (DesktopCapture): a capture that is not counting, and frames lost, are said by
//    it, and no text of this class replaces them while the tick reports the capture's problem;
// 2. the usage history not being written, while it lasts;
// 3. settings problems, once when they appear (a fixed one takes its text away).
// A text of another writer (the capture's, the update check's for its 2 minutes, the remote
// source's) is never overwritten while it is current: this class writes only into an empty line,
// over its own text, or over another text that has stood unchanged for kSpentTicks ticks while
// the capture counts. It clears only its own text, and only while the line still shows it.
void DesktopNotices::Refresh()
{
    const QString line = gui_.StatusText();
    const bool mine = !shown_.isEmpty() && line == shown_;
    if (!mine) {
        shown_.clear();
        shownKind_ = Kind::None;
    }
    const QString history = Notices::Instance().HistoryProblem();
    Kind want = Kind::None;
    QString text;
    if (!history.isEmpty()) {
        want = Kind::History;
        text = QStringLiteral("The usage history is not being written: %1").arg(history);
    } else if (!settingsText_.isEmpty() && (settingsPending_ || shownKind_ == Kind::Settings)) {
        want = Kind::Settings;
        text = settingsText_;
    }
    if (want == Kind::None) {
        if (mine) gui_.SetStatusText(QString());
        shown_.clear();
        shownKind_ = Kind::None;
        return;
    }
    if (line != text && !mine && !LineFree(line)) return;
    if (line != text) gui_.SetStatusText(text);
    shown_ = text;
    shownKind_ = want;
    if (want == Kind::Settings) settingsPending_ = false;
}

bool DesktopNotices::LineFree(const QString &line) const
{
    if (line.isEmpty()) return true;
    if (captureBusy_) return false;
    return line == other_ && otherTicks_ >= kSpentTicks;
}

void DesktopNotices::Fit()
{
    // The options form keeps a fixed size; it grows (never shrinks) to what its pages need now.
    QLayout *layout = options_.layout();
    if (!layout) return;
    layout->activate();
    QSize need = options_.minimumSizeHint();
    if (layout->hasHeightForWidth()) need.setHeight(std::max(need.height(), layout->totalHeightForWidth(options_.width())));
    const QSize size = options_.size().expandedTo(need);
    if (size != options_.size()) options_.setFixedSize(size);
}

DesktopNotices *AttachDesktopNotices(TfrmGui &gui, TfrmMain &main)
{
    TfrmGui *window = &gui;
    auto *notifier = new DesktopNotifier([window](const Alert &a) { window->ShowBalloon(a.Title, a.Body, a.Critical); },
                                         QDBusConnection::sessionBus(), &gui);
    notifier->setObjectName(QStringLiteral("NoticesNotifier"));
    auto *notices = new DesktopNotices(gui, main, main.State, [notifier](const QString &title, const QString &text) {
        Alert alert;
        alert.Title = title;
        alert.Body = text;
        alert.Critical = true; // kept on screen until dismissed: counting has stopped
        notifier->Send(alert);
    });
    notices->setObjectName(QStringLiteral("DesktopNotices"));
    return notices;
}

} // namespace tarnwick
