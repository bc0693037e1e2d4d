#include "monitor/options/DesktopSession.h"

#include "monitor/core/AllowancePlan.h"
#include "monitor/core/Core.h"
#include "monitor/core/Formats.h"
#include "monitor/accounting/AllowanceMeter.h"
#include "monitor/history/HistoryRecorder.h"
#include "platform/IniFile.h"
#include "monitor/options/DesktopAlerts.h"
#include "monitor/options/DesktopApplication.h"
#include "monitor/options/DesktopNotices.h"
#include "monitor/update/Autoupdate.h"
#include "monitor/window/Guiunit.h"

#include <QCheckBox>
#include <memory>

#include "ui_Mainunit.h"

namespace tarnwick {

DesktopSession::DesktopSession(MainFormOptions options)
{
    const bool savesLevel = options.SavesLevel;
    auto main = std::make_unique<TfrmMain>(std::move(options));
    MonitorEngine &engine = main->Engine();
    auto gui = std::make_unique<TfrmGui>(engine);
    // The monthly allowance's cycle so far comes from the history, read by the engine at its first
    // tick, before this run adds to it.
    engine.Allowance().SetPlan(LoadAllowancePlan());
    // The usage history listens to the engine's ticks and ends with it (writing the last minute);
    // a replay without a settings folder of its own keeps none, as it keeps no level.
    engine.StartHistory();
    auto update = std::make_unique<TfrmAutoUpdate>();
    update->hide();

    TfrmMain *form = main.get();
    gui->SetOptionsForm(form);
    QObject::connect(gui.get(), &TfrmGui::OptionsRequested, form, [form] { RunHandler([form] { form->Options1Click(); }); });
    QObject::connect(gui.get(), &TfrmGui::CloseRequested, form, [form] { form->close(); });
    QObject::connect(gui.get(), &TfrmGui::UpdateCheckRequested, form,
                     [form] { RunHandler([form] { form->CheckForUpdatesNow(); }); });
    QObject::connect(gui.get(), &TfrmGui::OnTopToggled, form, [form](bool on) { form->ui->CheckBox3->setChecked(on); });
    AttachDesktopAlerts(*gui, *form, savesLevel);
    AttachDesktopNotices(*gui, *form);
    TfrmGui *window = gui.get();
    // What the devices do now goes to the window alone, which passes it on to its History window:
    // one receiver, so the figures are taken in once.
    QObject::connect(&engine, &MonitorEngine::DevicesUpdated, window, &TfrmGui::ShowDevices);
    QObject::connect(form, &TfrmMain::AllowancePlanAccepted, window,
                     [window](const AllowancePlan &plan) { window->Allowance.SetPlan(plan); });
    // A top-up is kept until its cycle ends; a run that keeps no level keeps no top-up either.
    QObject::connect(window, &TfrmGui::TopUpAdded, window, [savesLevel](const AllowancePlan &plan) {
        if (!savesLevel) return;
        try {
            SaveAllowancePlan(plan);
        } catch (const IniWriteError &e) {
            ReportError(QString::fromUtf8(e.what()));
        }
    });

    Main = main.release();
    Gui = gui.release();
    AutoUpdate = update.release();
}

DesktopSession::~DesktopSession()
{
    ShutDown();
}

void DesktopSession::ShowOptions()
{
    // A fixed-size dialog is shown at its own size: maximizing it on a Linux desktop would only
    // stretch the frame around the same controls.
    Main->show();
    Main->raise();
    Main->activateWindow();
}

void DesktopSession::BringToFront()
{
    QWidget *front = Main && Main->isVisible() ? static_cast<QWidget *>(Main) : static_cast<QWidget *>(Gui);
    if (!front) return;
    if (front == Gui) front->setWindowState(front->windowState() & ~Qt::WindowMinimized);
    front->show();
    front->raise();
    front->activateWindow();
}

void DesktopSession::ShutDown()
{
    if (!Main) return;
    Main->StopCounting();
    delete AutoUpdate;
    AutoUpdate = nullptr;
    delete Gui;
    Gui = nullptr;
    delete Main;
    Main = nullptr;
}

} // namespace tarnwick
