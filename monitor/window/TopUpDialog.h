// "Add top-up...": asks how many gigabytes the user bought for the current billing cycle.
#pragma once

#include <QDialog>
#include <cstdint>
#include <memory>
#include <optional>

namespace Ui {
class TTopUpDialog;
}

namespace tarnwick {

class TTopUpDialog : public QDialog {
    Q_OBJECT
public:
    explicit TTopUpDialog(QWidget *parent = nullptr);
    ~TTopUpDialog() override;

    // The amount typed, in bytes: decimal gigabytes greater than 0; nothing otherwise.
    std::optional<std::int64_t> Bytes() const;
    // The reason the amount was refused ("" while none).
    QString Message() const;
    void SetAmountText(const QString &text);

    // OK: closes only with an amount that can be added; otherwise says why and stays open.
    void accept() override;

    // Shows the dialog and waits for the answer: the bytes of the top-up, nothing on Cancel.
    static std::optional<std::int64_t> Ask(QWidget *parent);

private:
    std::unique_ptr<Ui::TTopUpDialog> ui;
};

} // namespace tarnwick
