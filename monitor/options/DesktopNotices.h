// What the desktop program tells the user about the problems it goes on with:
// - a live capture refused for want of capture rights: one notification a run with what to do,
//   and the same advice on the options dialog's network page while it lasts (the status line
//   keeps the capture's own text);
// - settings values that could not be used (Notices): said once in the status line when they
//   appear, and listed in the options dialog until they are fixed;
// - the usage history not being written (Notices): said in the status line while it lasts.
// Never a message box: nothing here waits for the user.
#pragma once

#include "monitor/core/MonitorState.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

class QLabel;

namespace tarnwick {

class TfrmGui;
class TfrmMain;
struct TickResult;

class DesktopNotices : public QObject {
    Q_OBJECT
public:
    // A notification's title and text, sent without waiting (the desktop's notification service,
    // or the tray's balloon).
    using Notify = std::function<void(const QString &title, const QString &text)>;

    // `state` is the state the live capture works on (the options form's). Owned by `gui`.
    DesktopNotices(TfrmGui &gui, QWidget &options, const MonitorState &state, Notify notify);

    // What to do when capturing is refused: who may capture, the command that lets `user`, and
    // that it counts from the next login. Empty for CaptureDenial::None.
    static QString RightsAdvice(CaptureDenial denial, const QString &helperPath, const QString &user);

    // Who is named in the advice's command: the user running the program.
    QString User;

    QLabel *RightsLabel() const { return rightsLabel_; }       // on the network page
    QLabel *SettingsLabel() const { return settingsLabel_; }   // above the dialog's buttons

    // Ticks an other writer's unchanged text stands before it counts as spent: the longest time a
    // passing text (the update check's) is kept.
    static constexpr int kSpentTicks = 120;

private:
    enum class Kind { None, History, Settings };

    void OnTick(const TickResult &r);
    void OnNoticesChanged();
    void ShowRights();
    void Refresh();
    bool LineFree(const QString &line) const;
    void Fit();

    TfrmGui &gui_;
    QWidget &options_;
    const MonitorState &state_;
    Notify notify_;
    QLabel *rightsLabel_ = nullptr;
    QLabel *settingsLabel_ = nullptr;

    bool rightsNotified_ = false;   // once a run
    bool captureBusy_ = false;      // the last tick said the capture is not counting
    QString shown_;                 // the status line text this class put there last
    Kind shownKind_ = Kind::None;
    QString other_;                 // another writer's text in the line, and for how many ticks
    int otherTicks_ = 0;
    QStringList settingsSeen_;      // the settings problems already said in the status line
    QString settingsText_;          // the status line's text for the settings problems now
    bool settingsPending_ = false;  // a new settings problem waits for the line to be free
};

// Owned by the monitor window; notifications go through the desktop's notification service,
// else the tray's balloon.
DesktopNotices *AttachDesktopNotices(TfrmGui &gui, TfrmMain &main);

} // namespace tarnwick
