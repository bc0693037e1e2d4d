// The update window: a plain frame around BUpdatesConfirm1, created hidden at start-up and
// shown modally when the update check finds a new version.
#pragma once

#include "monitor/update/Bupdatesconfirm.h"

#include <QDialog>

namespace tarnwick {

class TfrmAutoUpdate : public QDialog {
    Q_OBJECT
public:
    explicit TfrmAutoUpdate(QWidget *parent = nullptr);
    ~TfrmAutoUpdate() override;

    BUpdatesConfirm *BUpdatesConfirm1 = nullptr;
};

extern TfrmAutoUpdate *frmAutoUpdate;

} // namespace tarnwick
