/*
 * Moves an AllowancePlan into the boxes, back out of them and into the settings file. Show keeps
 * the whole plan in shown_ and fills the boxes; Values starts from shown_ and lays the boxes over
 * it, so what they cannot express survives. Validate stores that result for the Accept without
 * arguments, which swaps in the top-ups in force, saves and then emits PlanAccepted. ApplyKind
 * derives the enabled state of the figures from the kind and the free-hours check box, and runs
 * again whenever either changes.
 */
#include "monitor/options/PlanKindPage.h"
#include "ui_PlanKindPage.h"

#include "monitor/accounting/AllowanceMeter.h"

#include <QBoxLayout>
#include <QTime>

namespace tarnwick {

namespace {

constexpr int kLastDayItem = 31; // the items are "1".."31", then "Last day"

// A window shown when the plan has none: the night hours most plans with free hours use.
const QTime kDefaultFreeFrom(23, 0);
// The default window crosses midnight: it starts at minute 1380 and ends at minute 420, so the end
// may be smaller than the start.
const QTime kDefaultFreeTo(7, 0);

int MinuteOf(const QTime &t) { return t.hour() * 60 + t.minute(); }
// Takes 0 to 1439: 1439 gives 23:59, while 1440 would ask for hour 24 and give an invalid QTime.
QTime TimeOfMinute(int minute) { return QTime(minute / 60, minute % 60); }

} // namespace

PlanKindPage::PlanKindPage(QWidget *parent) : QGroupBox(parent), ui(new Ui::PlanKindPage)
{
    ui->setupUi(this);
    // A frame without a caption: the kind it belongs to is chosen beside the plan's name.
    setStyleSheet(QStringLiteral("#PlanKindPage { margin-top: 0px; padding-top: 0px; }"));
    // Item indexes count from 0, so day 15 is item 14 and "Last day" lands on 31. The items must
    // exist before Show selects one below.
    for (int day = 1; day <= 31; ++day) ui->BillingDayBox->addItem(QString::number(day));
    ui->BillingDayBox->addItem(QStringLiteral("Last day"));
    // The boxes are switched before the signal goes out, so a listener finds the page already in
    // its new state.
    connect(ui->KindBox, &QComboBox::currentIndexChanged, this, [this] {
        ApplyKind();
        emit KindChanged(Kind());
    });
    connect(ui->FreeHoursCheck, &QCheckBox::toggled, this, &PlanKindPage::ApplyKind);
    // The invalid date makes ShowTopUps skip its cycle test.
    Show(AllowancePlan{}, QDate());
}

// Frees only the struct of pointers; the widgets it names go with their Qt parents.
PlanKindPage::~PlanKindPage()
{
    delete ui;
}

void PlanKindPage::SetBucketBoxes(const QList<QWidget *> &boxes)
{
    // Held as QPointer because the panels belong to the form: one destroyed earlier reads as null
    // and ApplyKind passes over it.
    bucketBoxes_.clear();
    for (QWidget *box : boxes) bucketBoxes_.append(box);
    ApplyKind();
}

PlanKind PlanKindPage::Kind() const
{
    // Index 1 alone means a monthly allowance; anything else, even -1 for no selection, counts as
    // a bucket.
    return ui->KindBox->currentIndex() == 1 ? PlanKind::MonthlyAllowance : PlanKind::Bucket;
}

void PlanKindPage::SetKind(PlanKind kind)
{
    ui->KindBox->setCurrentIndex(kind == PlanKind::MonthlyAllowance ? 1 : 0);
}

void PlanKindPage::ApplyKind()
{
    const bool monthly = Kind() == PlanKind::MonthlyAllowance;
    // A panel enabled again gives back to its children their own state: the off-peak group
    // stays as its check box says.
    for (const QPointer<QWidget> &box : bucketBoxes_)
        if (box) box->setEnabled(!monthly);
    for (QWidget *w : {static_cast<QWidget *>(ui->AllowanceLabel), static_cast<QWidget *>(ui->AllowanceEdit),
                       static_cast<QWidget *>(ui->BillingDayLabel), static_cast<QWidget *>(ui->BillingDayBox),
                       static_cast<QWidget *>(ui->UploadsCheck), static_cast<QWidget *>(ui->FreeHoursCheck),
                       static_cast<QWidget *>(ui->TopUpsCaption), static_cast<QWidget *>(ui->TopUpsLabel)})
        w->setEnabled(monthly);
    const bool window = monthly && ui->FreeHoursCheck->isChecked();
    for (QWidget *w : {static_cast<QWidget *>(ui->FreeFromEdit), static_cast<QWidget *>(ui->FreeToLabel),
                       static_cast<QWidget *>(ui->FreeToEdit)})
        w->setEnabled(window);
}

void PlanKindPage::Show(const AllowancePlan &plan, const QDate &today)
{
    // Only Show and a completed Accept replace shown_. A catalogue pick leaves it alone, so the
    // saved top-ups stay in what Values returns.
    shown_ = plan;
    ShowFigures(plan);
    ShowTopUps(plan, today);
}

void PlanKindPage::ShowFigures(const AllowancePlan &plan)
{
    // An amount of 0 shows as an empty box, which Values refuses for a monthly plan.
    ui->AllowanceEdit->setText(plan.AllowanceBytes > 0 ? GigabytesText(plan.AllowanceBytes) : QString());
    ui->BillingDayBox->setCurrentIndex(plan.BillingDay == kLastDayOfMonth ? kLastDayItem : plan.BillingDay - 1);
    ui->UploadsCheck->setChecked(plan.UploadsCount);
    ui->FreeHoursCheck->setChecked(plan.Free.Any());
    ui->FreeFromEdit->setTime(plan.Free.Any() ? TimeOfMinute(plan.Free.StartMinute) : kDefaultFreeFrom);
    ui->FreeToEdit->setTime(plan.Free.Any() ? TimeOfMinute(plan.Free.EndMinute) : kDefaultFreeTo);
    SetKind(plan.Kind);
    // SetKind emits nothing when the index stays the same, so the free-hours times would keep
    // their old state without this call.
    ApplyKind();
}

// If the present cycle began on 10 March, top-ups recorded for 10 March are shown and those for 10
// February give "none". With an invalid `today` the cycle is not compared.
void PlanKindPage::ShowTopUps(const AllowancePlan &plan, const QDate &today)
{
    // Top-ups of a cycle that has ended no longer count: they are not shown as this cycle's.
    const bool current = plan.TopUpCycle.isValid() && plan.TopUpBytes > 0
                         && (!today.isValid() || CycleStartDate(today, plan.BillingDay) <= plan.TopUpCycle);
    ui->TopUpsLabel->setText(current ? GigabytesText(plan.TopUpBytes) + QStringLiteral(" GB") : QStringLiteral("none"));
}

void PlanKindPage::ShowCataloguePlan(const std::optional<AllowancePlan> &plan)
{
    if (!plan) {
        // Emits KindChanged if the kind was monthly; the figures in the boxes stay.
        SetKind(PlanKind::Bucket);
        return;
    }
    // The top-ups shown stay: the catalogue knows nothing of what was bought in this cycle.
    ShowFigures(*plan);
}

// Changes no member, so it can be called repeatedly; its one side effect is moving the focus on a
// refusal. `error` may be null.
std::optional<AllowancePlan> PlanKindPage::Values(QString *error) const
{
    AllowancePlan plan = shown_;
    plan.Kind = Kind();
    const bool monthly = plan.Kind == PlanKind::MonthlyAllowance;
    const auto bytes = ParseGigabytes(ui->AllowanceEdit->text());
    if (monthly && (!bytes || *bytes <= 0)) {
        if (error)
            *error = QStringLiteral("The monthly allowance must be a number of gigabytes greater than 0 "
                                    "(e.g. 100 or 12.5), not \"%1\".")
                         .arg(ui->AllowanceEdit->text().trimmed());
        ui->AllowanceEdit->setFocus();
        return std::nullopt;
    }
    // Only a bucket gets here without a usable amount; it then keeps the one from shown_, so an
    // unreadable text does not wipe the saved allowance.
    if (bytes && *bytes > 0) plan.AllowanceBytes = *bytes;
    const int day = ui->BillingDayBox->currentIndex();
    plan.BillingDay = day == kLastDayItem ? kLastDayOfMonth : day + 1;
    plan.UploadsCount = ui->UploadsCheck->isChecked();
    plan.Free = FreeHours{};
    if (ui->FreeHoursCheck->isChecked()) {
        // The times count only while the check box is set; otherwise Free stays at its default
        // whatever the disabled boxes show.
        const FreeHours free{MinuteOf(ui->FreeFromEdit->time()), MinuteOf(ui->FreeToEdit->time())};
        if (monthly && !free.Any()) {
            if (error) *error = QStringLiteral("The free hours must end at another time than they begin.");
            ui->FreeToEdit->setFocus();
            return std::nullopt;
        }
        plan.Free = free;
    }
    return plan;
}

AllowancePlan PlanKindPage::Accept(AllowancePlan plan, const AllowancePlan &current, const QString &dir)
{
    plan.TopUpCycle = current.TopUpCycle;
    plan.TopUpBytes = current.TopUpBytes;
    // Throws before shown_ is touched, so after a refused write shown_ still holds the earlier
    // plan.
    SaveAllowancePlan(plan, dir);
    shown_ = plan;
    return plan;
}

void PlanKindPage::SetToday(std::function<QDate()> today) { today_ = std::move(today); }

void PlanKindPage::SetCurrentPlan(std::function<AllowancePlan()> current) { current_ = std::move(current); }

void PlanKindPage::Load()
{
    // Calling an empty std::function would throw, hence the test before today_ is used.
    Show(LoadAllowancePlan(), today_ ? today_() : QDate::currentDate());
}

bool PlanKindPage::Validate(QString *refusal)
{
    // A refusal leaves validated_ empty, so a plan from an earlier successful call cannot be
    // accepted later.
    validated_ = Values(refusal);
    return validated_.has_value();
}

void PlanKindPage::Accept()
{
    // A plan that cannot be taken is not written: Validate has refused the acceptance before.
    const std::optional<AllowancePlan> plan = validated_ ? validated_ : Values(nullptr);
    // Cleared before the write: if that throws, the next Accept reads the boxes again instead of
    // reusing this plan.
    validated_.reset();
    if (!plan) return;
    // The inner call is the three-argument overload. It runs before the signal is emitted, so a
    // refused write announces nothing.
    emit PlanAccepted(Accept(*plan, current_ ? current_() : LoadAllowancePlan()));
}

// Finds its places by object name, so renaming TabSheet1 or GroupBox3 in the form makes this
// return null.
PlanKindPage *AddPlanKindPage(QWidget *optionsForm)
{
    QWidget *page = optionsForm->findChild<QWidget *>(QStringLiteral("TabSheet1"));
    auto *layout = page ? qobject_cast<QBoxLayout *>(page->layout()) : nullptr;
    QWidget *catalogue = optionsForm->findChild<QWidget *>(QStringLiteral("GroupBox3"));
    if (!layout || !catalogue) return nullptr;
    auto *box = new PlanKindPage(page);
    // indexOf gives -1 for a widget that is not directly in this layout; the box then goes to the
    // top, at 0.
    layout->insertWidget(layout->indexOf(catalogue) + 1, box);
    // The kind goes beside the plan's name: picking a plan may set it, and the page has no
    // room for another row.
    if (auto *row = qobject_cast<QBoxLayout *>(catalogue->layout())) {
        row->setDirection(QBoxLayout::LeftToRight);
        // Adding it to this row reparents KindChoice to the catalogue's group; box->ui still
        // points to it.
        row->addWidget(box->ui->KindChoice);
        row->setStretch(0, 1);
    }
    QList<QWidget *> bucket;
    // A panel the form lacks is skipped, and the box works with the rest.
    for (const char *name : {"PlanPanel", "OffPeakPanel"})
        if (QWidget *w = optionsForm->findChild<QWidget *>(QLatin1String(name))) bucket.append(w);
    box->SetBucketBoxes(bucket);
    return box;
}

} // namespace tarnwick
