/*
 * Moves the choice of source between the settings file and the widgets. Load turns an empty saved
 * address into "this computer" and any other into "service"; Choice does the reverse, and Save
 * writes its result only when it differs from the file.
 */
#include "monitor/options/SourcePage.h"

#include "monitor/core/Core.h"
#include "platform/IniFile.h"

#include "ui_SourcePage.h"

namespace tarnwick {

SourcePage::SourcePage(QWidget *parent) : QWidget(parent), ui(std::make_unique<Ui::SourcePage>())
{
    ui->setupUi(this);
    connect(ui->RadioService, &QRadioButton::toggled, this, &SourcePage::UpdateEnabled);
    Load();
}

void SourcePage::Load()
{
    const SourceSettings saved = ReadSourceSettings(IniFile(SettingsFile()));
    ui->RadioService->setChecked(!saved.Url.isEmpty());
    ui->RadioThisComputer->setChecked(saved.Url.isEmpty());
    ui->EditServiceAddress->setText(saved.Url);
    ui->EditServiceToken->setText(saved.Token);
    // The toggled signal comes only when the radio button changes state, so the fields are set
    // here for a load that changes nothing.
    UpdateEnabled();
}

// Defined here, where Ui::SourcePage is a complete type, as the unique_ptr needs to delete it.
SourcePage::~SourcePage() = default;

void SourcePage::UpdateEnabled()
{
    const bool service = ui->RadioService->isChecked();
    ui->EditServiceAddress->setEnabled(service);
    ui->EditServiceToken->setEnabled(service);
    ui->LabelServiceToken->setEnabled(service);
}

SourceSettings SourcePage::Choice() const
{
    SourceSettings s;
    if (ui->RadioService->isChecked()) s.Url = ui->EditServiceAddress->text().trimmed();
    // The token is kept even for "this computer", while the address is dropped.
    s.Token = ui->EditServiceToken->text().trimmed();
    return s;
}

void SourcePage::Save() const
{
    IniFile ini(SettingsFile());
    const SourceSettings now = Choice();
    const SourceSettings saved = ReadSourceSettings(ini);
    // A file that never had the section stays as the earlier program wrote it.
    if (now.Url == saved.Url && now.Token == saved.Token) return;
    WriteSourceSettings(ini, now);
}

} // namespace tarnwick
