/*
 * Builds the dialog with one BUpdatesConfirm filling it edge to edge, and keeps frmAutoUpdate
 * pointing at an instance for as long as that one lives.
 */
#include "monitor/update/Autoupdate.h"

#include <QVBoxLayout>

namespace tarnwick {

TfrmAutoUpdate *frmAutoUpdate = nullptr;

TfrmAutoUpdate::TfrmAutoUpdate(QWidget *parent) : QDialog(parent)
{
    if (!frmAutoUpdate) frmAutoUpdate = this;
    setObjectName(QStringLiteral("frmAutoUpdate"));
    setWindowTitle(QStringLiteral("frmAutoUpdate"));
    setSizeGripEnabled(true);
    move(255, 272);
    BUpdatesConfirm1 = new BUpdatesConfirm(this);
    BUpdatesConfirm1->setObjectName(QStringLiteral("BUpdatesConfirm1"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(BUpdatesConfirm1);
}

TfrmAutoUpdate::~TfrmAutoUpdate()
{
    // Destroying a second dialog must not clear the pointer to the first.
    if (frmAutoUpdate == this) frmAutoUpdate = nullptr;
}

} // namespace tarnwick
