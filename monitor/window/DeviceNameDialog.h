// "Name...": the name the user gives a device, written to [Devices] of tarnwick.ini. A name the
// settings refuse (too long, a line break, a file that cannot be written) is said in a message box
// over the dialog, which stays open to be mended.
#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class TDeviceNameDialog;
}

namespace tarnwick {

class TDeviceNameDialog : public QDialog {
    Q_OBJECT
public:
    // `settingsFolder`: where tarnwick.ini is (SettingsDirectory() when empty).
    TDeviceNameDialog(const QString &settingsFolder, const QString &mac, const QString &name, QWidget *parent = nullptr);
    ~TDeviceNameDialog() override;

    QString Mac() const { return mac_; }
    QString Name() const; // as typed, without surrounding blanks

    // OK: writes the name; closes only when the settings took it.
    void accept() override;

private:
    std::unique_ptr<Ui::TDeviceNameDialog> ui;
    QString folder_;
    QString mac_;
};

} // namespace tarnwick
