/*
 * The dialog hands the typed name and the device's MAC to SetDeviceName on OK and ends as accepted
 * only when that call returns true, so a caller connected to accepted() can take Name() as stored.
 */
#include "monitor/window/DeviceNameDialog.h"

#include "monitor/devices/DeviceNames.h"
#include "ui_DeviceNameDialog.h"

#include <QMessageBox>

namespace tarnwick {

TDeviceNameDialog::TDeviceNameDialog(const QString &settingsFolder, const QString &mac, const QString &name, QWidget *parent)
    : QDialog(parent), ui(std::make_unique<Ui::TDeviceNameDialog>()), folder_(settingsFolder), mac_(mac)
{
    ui->setupUi(this);
    ui->NameLabel->setText(tr("Name of the device %1:").arg(mac));
    ui->NameEdit->setText(name);
    ui->NameEdit->selectAll();
    connect(ui->ButtonBox, &QDialogButtonBox::accepted, this, &TDeviceNameDialog::accept);
    connect(ui->ButtonBox, &QDialogButtonBox::rejected, this, &TDeviceNameDialog::reject);
}

TDeviceNameDialog::~TDeviceNameDialog() = default;

// accept() stores this same trimmed text, so the caller shows what was written; blanks alone give
// an empty name.
QString TDeviceNameDialog::Name() const { return ui->NameEdit->text().trimmed(); }

void TDeviceNameDialog::accept()
{
    QString error;
    if (SetDeviceName(folder_, mac_, Name(), error)) {
        QDialog::accept();
        return;
    }
    // Not exec(): the window's ticks go on while the box is up, and a test can read it.
    auto *box = new QMessageBox(QMessageBox::Warning, tr("Tarnwick"), error, QMessageBox::Ok, this);
    // The object name lets the box be found among the dialog's children, since open() returns at
    // once.
    box->setObjectName(QStringLiteral("NameError"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

} // namespace tarnwick
