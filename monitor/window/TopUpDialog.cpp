/*
 * Runs a modal dialog in which Bytes() parses the amount field afresh both for the check in
 * accept() and for the result of Ask(), while the message label's hidden state records that no
 * refusal stands.
 */
#include "monitor/window/TopUpDialog.h"

#include "monitor/core/AllowancePlan.h"
#include "ui_TopUpDialog.h"

#include <QPushButton>

namespace tarnwick {

TTopUpDialog::TTopUpDialog(QWidget *parent) : QDialog(parent), ui(std::make_unique<Ui::TTopUpDialog>())
{
    ui->setupUi(this);
    setMinimumWidth(320);
    QPalette pal = ui->MessageLabel->palette();
    pal.setColor(QPalette::WindowText, QColor(192, 0, 0));
    ui->MessageLabel->setPalette(pal);
    ui->MessageLabel->hide();
    connect(ui->ButtonBox, &QDialogButtonBox::accepted, this, &TTopUpDialog::accept);
    connect(ui->ButtonBox, &QDialogButtonBox::rejected, this, &TTopUpDialog::reject);
    // A new attempt clears the old complaint.
    connect(ui->AmountEdit, &QLineEdit::textEdited, this, [this] { ui->MessageLabel->hide(); });
}

// Defined here, where the Ui class is complete, because the header only forward-declares it and
// unique_ptr must delete it.
TTopUpDialog::~TTopUpDialog() = default;

std::optional<std::int64_t> TTopUpDialog::Bytes() const
{
    const std::optional<std::int64_t> bytes = ParseGigabytes(ui->AmountEdit->text());
    if (!bytes || *bytes <= 0) return std::nullopt;
    return bytes;
}

// isHidden() reports an explicit hide(), not a parent that is yet to be shown, so the answer also
// holds before the dialog appears.
QString TTopUpDialog::Message() const { return ui->MessageLabel->isHidden() ? QString() : ui->MessageLabel->text(); }

void TTopUpDialog::SetAmountText(const QString &text)
{
    ui->AmountEdit->setText(text);
    // setText() does not emit textEdited, so the old complaint has to be cleared here.
    ui->MessageLabel->hide();
}

void TTopUpDialog::accept()
{
    if (Bytes()) {
        QDialog::accept();
        return;
    }
    ui->MessageLabel->setText(
        QStringLiteral("Enter a number of gigabytes greater than 0, such as 10 or 2.5 (at most 1000000)."));
    ui->MessageLabel->show();
    adjustSize(); // room for the wrapped message
    ui->AmountEdit->setFocus();
    ui->AmountEdit->selectAll();
}

std::optional<std::int64_t> TTopUpDialog::Ask(QWidget *parent)
{
    TTopUpDialog dialog(parent);
    // Opened above a monitor window that is kept on top.
    if (parent && parent->windowFlags().testFlag(Qt::WindowStaysOnTopHint))
        dialog.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    // Holds an amount at this point, since accept() closes the dialog only when Bytes() does.
    return dialog.Bytes();
}

} // namespace tarnwick
