// The part of the network page that chooses where the figures come from: this computer's own capture and
// model, or a Tarnwick service (on the gateway) at an address, with its access token. Kept in
// section [Source] of tarnwick.ini; read at start, so a change takes effect at the next start.
#pragma once

#include "monitor/options/OptionsPage.h"
#include "monitor/service/ServiceSettings.h"

#include <QWidget>
#include <memory>

namespace Ui {
class SourcePage;
}

namespace tarnwick {

class SourcePage : public QWidget, public OptionsPage {
    Q_OBJECT
public:
    explicit SourcePage(QWidget *parent = nullptr); // shows the saved choice
    ~SourcePage() override;

    SourceSettings Choice() const; // an empty address for "this computer"
    // Writes the choice into the settings file; throws IniWriteError when refused.
    void Save() const;

    void Load() override;                 // the saved choice
    void Accept() override { Save(); }    // takes effect at the next start

private:
    void UpdateEnabled();
    std::unique_ptr<Ui::SourcePage> ui;
};

} // namespace tarnwick
