// Header only: the tests of this folder that do not open the window link without it.
// A monitor window on its own state, with a test clock, an English number format, a private
// program directory, and recorders in place of the message box and the browser.
#pragma once

#include "monitor/core/MonitorState.h"
#include "monitor/core/Core.h"
#include "monitor/window/Guiunit.h"

#include <QLabel>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <memory>
#include <mutex>

namespace tarnwick::test {

struct WindowFixture {
    WindowFixture();
    ~WindowFixture();

    // One tick at the test clock, which then moves on by one second.
    void Tick();
    // Sets what the next tick takes as this second's traffic.
    void Traffic(std::int32_t down, std::int32_t up, std::int32_t packets = 0);

    QTemporaryDir dir;
    MonitorState state;
    std::unique_ptr<TfrmGui> gui;
    double now = 45000.5; // 13 March 2023, noon
    bool answer = false;  // the reply to the Yes/No box
    QStringList questions; // titles of the boxes asked
    QList<QUrl> opened;
};

inline WindowFixture::WindowFixture()
{
    SetProgramDirectory(dir.path() + QLatin1Char('/'));
    gui = std::make_unique<TfrmGui>(state);
    gui->SetClock([this] { return now; });
    gui->SetLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    gui->SetConfirm([this](const QString &title, const QString &) {
        questions << title;
        return answer;
    });
    gui->SetUrlOpener([this](const QUrl &url) { opened << url; });
}

inline WindowFixture::~WindowFixture()
{
    gui.reset();
    SetProgramDirectory(QString());
}

inline void WindowFixture::Tick()
{
    gui->SpeedsTimerTimer();
    now += 1.0 / 86400.0;
}

inline void WindowFixture::Traffic(std::int32_t down, std::int32_t up, std::int32_t packets)
{
    std::lock_guard<std::mutex> lock(state.CounterLock);
    state.Frames.TickDownBytes = down;
    state.Frames.TickUpBytes = up;
    state.Frames.TickPackets = packets;
}

// A label of the window by its designer name.
inline QString Text(TfrmGui &gui, const char *name)
{
    auto *label = gui.findChild<QLabel *>(QLatin1String(name));
    return label ? label->text() : QStringLiteral("<no %1>").arg(QLatin1String(name));
}

} // namespace tarnwick::test
