// The IPv6 page of the options dialog: whether IPv6 traffic is counted, whether the adapter's
// own prefixes are local, and the two prefix lists. List edits take effect at once, as the IPv4
// lists' do; the two choices and the section [IPv6] are applied when the dialog is accepted.
#pragma once

#include "monitor/core/MonitorState.h"
#include "monitor/options/OptionsPage.h"

#include <QString>
#include <QWidget>

namespace Ui {
class Ipv6Page;
}

namespace tarnwick {

class Ipv6Page : public QWidget, public OptionsPage {
    Q_OBJECT
public:
    Ipv6Page(MonitorState &state, QWidget *parent = nullptr);
    ~Ipv6Page() override;

    // Shows the state as loaded from the settings file.
    void ShowSettings();
    // The acceptance: the two choices into the state, then the section written to the settings
    // file in `dir` (the program directory when empty). Throws IniWriteError when refused.
    void Accept(const QString &dir);

    void Load() override { ShowSettings(); } // the dialog has loaded the file onto the state
    void Accept() override { Accept(QString()); }

    // The handlers of the buttons (and of Enter in the edit boxes).
    void AddLocal();
    void DeleteLocal();
    void AddIgnored();
    void DeleteIgnored();

    Ui::Ipv6Page *ui;

private:
    void Add(bool local);
    void Delete(bool local);

    MonitorState &state_;
};

} // namespace tarnwick
