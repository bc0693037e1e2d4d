/*
 * Keeps the two prefix lists of the page in step with the monitor state. An add or a delete
 * changes the state first and then the same row of the list widget, so a row number means the same
 * entry in both. The two check boxes work differently: they are only read on acceptance, just
 * before the settings are saved.
 */
#include "monitor/options/Ipv6Page.h"
#include "ui_Ipv6Page.h"

#include "monitor/core/Ipv6Prefix.h"
#include "monitor/core/Ipv6Settings.h"

namespace tarnwick {

Ipv6Page::Ipv6Page(MonitorState &state, QWidget *parent) : QWidget(parent), ui(new Ui::Ipv6Page), state_(state)
{
    ui->setupUi(this);
    // A QWidget subclass paints a style sheet background only with this attribute set.
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("#Ipv6Page { background-color: white; }\n#MessageLabel { color: rgb(192, 0, 0); }"));
    connect(ui->AddLocalButton, &QPushButton::clicked, this, &Ipv6Page::AddLocal);
    connect(ui->LocalEdit, &QLineEdit::returnPressed, this, &Ipv6Page::AddLocal);
    connect(ui->DeleteLocalButton, &QPushButton::clicked, this, &Ipv6Page::DeleteLocal);
    connect(ui->AddIgnoredButton, &QPushButton::clicked, this, &Ipv6Page::AddIgnored);
    connect(ui->IgnoredEdit, &QLineEdit::returnPressed, this, &Ipv6Page::AddIgnored);
    connect(ui->DeleteIgnoredButton, &QPushButton::clicked, this, &Ipv6Page::DeleteIgnored);
    // A message about text that is gone no longer applies.
    connect(ui->LocalEdit, &QLineEdit::textEdited, ui->MessageLabel, &QLabel::clear);
    connect(ui->IgnoredEdit, &QLineEdit::textEdited, ui->MessageLabel, &QLabel::clear);
}

Ipv6Page::~Ipv6Page()
{
    // Frees only the struct of pointers; the widgets are children of the page and go with it.
    delete ui;
}

void Ipv6Page::ShowSettings()
{
    bool count, adapter;
    {
        // Both flags are copied under one lock, which is released before any widget is touched.
        std::lock_guard lock(state_.CounterLock);
        count = state_.CountIpv6;
        adapter = state_.Ipv6UseAdapterPrefixes;
    }
    ui->CountIpv6Box->setChecked(count);
    ui->AdapterPrefixesBox->setChecked(adapter);
    // Emptied first, so that showing the settings again does not list each prefix twice.
    ui->LocalList->clear();
    ui->LocalList->addItems(state_.Ipv6LocalPrefixes);
    ui->IgnoredList->clear();
    ui->IgnoredList->addItems(state_.Ipv6IgnoredPrefixes);
    ui->MessageLabel->clear();
}

void Ipv6Page::Accept(const QString &dir)
{
    // The choices must reach the state before the save, which takes its values from there. They
    // stay in the state even if the save throws.
    SetIpv6Choices(state_, ui->CountIpv6Box->isChecked(), ui->AdapterPrefixesBox->isChecked());
    SaveIpv6Settings(state_, dir);
}

// Text that is refused or already listed stays in the box for correction; only a successful add
// clears it.
void Ipv6Page::Add(bool local)
{
    QLineEdit *edit = local ? ui->LocalEdit : ui->IgnoredEdit;
    const QString typed = edit->text().trimmed();
    if (typed.isEmpty()) return;
    const auto prefix = ParseIpv6Prefix(typed);
    if (!prefix) {
        // One arg() call with all three texts replaces in a single pass, so a typed "%2" is shown
        // as typed.
        ui->MessageLabel->setText(
            QStringLiteral("\"%1\" is not an IPv6 %2. Write it as %3.")
                .arg(typed, local ? QStringLiteral("prefix") : QStringLiteral("address or prefix"),
                     local ? QStringLiteral("an address, a slash and the prefix length (e.g. 2001:db8:17:a00::/56)")
                           : QStringLiteral("an address (e.g. 2001:db8::53) or a prefix (e.g. 2001:db8:bad::/48)")));
        return;
    }
    // The list holds the canonical text, so the same prefix written differently is one entry.
    const QString text = FormatIpv6Prefix(*prefix);
    const bool added = local ? AddIpv6LocalPrefix(state_, text) : AddIpv6IgnoredPrefix(state_, text);
    if (!added) {
        ui->MessageLabel->setText(QStringLiteral("%1 is already in the list.").arg(text));
        return;
    }
    (local ? ui->LocalList : ui->IgnoredList)->addItem(text);
    edit->clear();
    // Clearing the box from code does not emit textEdited, so an old message has to be removed
    // here.
    ui->MessageLabel->clear();
}

void Ipv6Page::Delete(bool local)
{
    QListWidget *list = local ? ui->LocalList : ui->IgnoredList;
    const QList<QListWidgetItem *> selected = list->selectedItems();
    if (selected.isEmpty()) return;
    // Taken before anything is removed, as it indexes both the state and the widget. Deleting row
    // 1 of three moves the old row 2 to row 1 in both.
    const int row = list->row(selected.first());
    if (local)
        RemoveIpv6LocalPrefixAt(state_, row);
    else
        RemoveIpv6IgnoredPrefixAt(state_, row);
    // takeItem hands the item over to the caller, who must delete it.
    delete list->takeItem(row);
    // With no row left selected, a second click on the button deletes nothing instead of the
    // neighbouring entry.
    list->clearSelection();
    list->setCurrentRow(-1);
}

void Ipv6Page::AddLocal() { Add(true); }
void Ipv6Page::DeleteLocal() { Delete(true); }
void Ipv6Page::AddIgnored() { Add(false); }
void Ipv6Page::DeleteIgnored() { Delete(false); }

} // namespace tarnwick
