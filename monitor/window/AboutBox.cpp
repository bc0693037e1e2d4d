/*
 * Builds a fixed-size, non-modal dialog whose widgets stand at pixel positions instead of in a
 * layout. The constructor creates everything and connects each link and the button to a public
 * click method. The link methods pass an address to opener_, so the dialog never starts a browser
 * itself. OK only hides the dialog, which can then be shown again.
 */
#include "monitor/window/AboutBox.h"

#include "monitor/core/Core.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>

namespace tarnwick {

namespace {

// Sized in pixels, not points, because the labels are placed by pixel coordinates and would drift
// into each other if the text grew with the screen's DPI setting.
QFont ArialPx(int px, bool bold = false, const QString &family = QStringLiteral("Arial"))
{
    QFont f(family);
    f.setPixelSize(px);
    f.setBold(bold);
    return f;
}

const char *const kAcknowledgements =
    "Tarnwick counts traffic with libpcap, the packet capture library of The Tcpdump Group "
    "(BSD licence). Its windows and chart are built with Qt and Qt Charts from The Qt Company "
    "(LGPL 3 and GPL 3). Downloaded installers are checked with libsodium by Frank Denis "
    "(ISC licence). Our thanks to the authors and maintainers of these libraries.\n"
    "Warning: this program is protected by copyright law. Reproduction or distribution of this "
    "program, or of any part of it, without the written permission of Kelvara is not allowed "
    "and may lead to civil and criminal penalties.";

} // namespace

// CustomizeWindowHint switches off the default title bar hints, leaving just those listed. The
// opener must hold a callable, as the click methods call it without testing.
TAboutBox::TAboutBox(std::function<void(const QUrl &)> opener, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint
                          | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint),
      opener_(std::move(opener))
{
    setObjectName(QStringLiteral("AboutBox"));
    setWindowTitle(QStringLiteral("About Tarnwick"));
    setFixedSize(353, 385);
    setModal(false);
    setFont(ArialPx(11));
    QPalette pal = palette();
    // Child widgets inherit this palette unless they set their own, as Panel2 does for its band.
    pal.setColor(QPalette::Window, Qt::white);
    pal.setColor(QPalette::WindowText, Qt::black);
    setPalette(pal);
    setAutoFillBackground(true);

    // The font is set before adjustSize, which measures the text with it; the other way round the
    // label could cut its text off.
    auto place = [this](QLabel *label, const char *name, int x, int y, const QFont &font) {
        label->setObjectName(QLatin1String(name));
        label->setFont(font);
        label->move(x, y);
        label->adjustSize();
        return label;
    };
    // A link: blue, underlined, hand cursor; the click goes through the opener, never the label.
    auto link = [this, &place](const char *name, const QString &text, int x, int y, void (TAboutBox::*click)()) {
        // The "#" is only a placeholder target. A QLabel doesn't open links by itself unless told
        // to, so it emits linkActivated and the connected method picks the page.
        auto *label = new QLabel(QStringLiteral("<a href=\"#\" style=\"color:#0000ff\">%1</a>").arg(text.toHtmlEscaped()), this);
        label->setTextFormat(Qt::RichText);
        label->setCursor(Qt::PointingHandCursor);
        connect(label, &QLabel::linkActivated, this, click);
        return place(label, name, x, y, ArialPx(13));
    };

    // The maker's name sits a little higher than on the designer's form: with the fonts that
    // stand in for Arial and Arial Black on Linux it would otherwise run into the product name.
    Label2 = place(new QLabel(QStringLiteral("Kelvara presents"), this), "Label2", 16, 20, ArialPx(16, true));
    Label1 = place(new QLabel(QStringLiteral("Tarnwick"), this), "Label1", 40, 40, ArialPx(29, true, QStringLiteral("Arial Black")));
    Label7 = link("Label7", QStringLiteral("Tarnwick on the web"), 120, 80, &TAboutBox::Label7Click);
    Label3 = place(new QLabel(QStringLiteral("Version: 1.11"), this), "Label3", 16, 96, ArialPx(11));

    Memo2 = new QPlainTextEdit(this);
    Memo2->setObjectName(QStringLiteral("Memo2"));
    Memo2->setReadOnly(true);
    // The box is only 49 pixels high and the text is longer than that, so the scroll bar stays
    // visible to show that there is more.
    Memo2->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo2->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo2->setFrameShape(QFrame::Box);
    Memo2->setPlainText(QString::fromUtf8(kAcknowledgements));
    Memo2->setGeometry(16, 224, 329, 49);

    Label6 = link("Label6", QStringLiteral("Internet through satellite from Kelvara"), 48, 280, &TAboutBox::Label6Click);
    Label8 = link("Label8", QStringLiteral("Kelvara Software"), 128, 304, &TAboutBox::Label8Click);

    Panel2 = new QWidget(this);
    Panel2->setObjectName(QStringLiteral("Panel2"));
    // Starts at 385 - 58 = 327 and fills the bottom of the dialog over its full width. The figures
    // repeat those of setFixedSize and have to change with them.
    Panel2->setGeometry(0, 385 - 58, 353, 58);
    QPalette band = Panel2->palette();
    band.setColor(QPalette::Window, QColor(0, 64, 128));
    Panel2->setPalette(band);
    Panel2->setAutoFillBackground(true);

    // Built by hand because the link helper makes blue labels that belong to the dialog. This one
    // is white on the dark band and a child of Panel2, so its position (64, 3) is (64, 330) in the
    // dialog.
    Label5 = new QLabel(QStringLiteral("<a href=\"#\" style=\"color:#ffffff\">%1</a>")
                            .arg(QStringLiteral("Tarnwick \u00a9 Kelvara Software. All rights reserved.").toHtmlEscaped()),
                        Panel2);
    Label5->setTextFormat(Qt::RichText);
    Label5->setCursor(Qt::PointingHandCursor);
    connect(Label5, &QLabel::linkActivated, this, &TAboutBox::Label5Click);
    place(Label5, "Label5", 64, 3, ArialPx(11));

    OKButton = new QPushButton(QStringLiteral("&OK"), Panel2);
    OKButton->setObjectName(QStringLiteral("OKButton"));
    // Also relative to Panel2: the right edge is at 271 + 75 = 346, 7 pixels short of the
    // dialog's.
    OKButton->setGeometry(271, 24, 75, 25);
    OKButton->setDefault(true);
    OKButton->setAutoDefault(true);
    connect(OKButton, &QPushButton::clicked, this, &TAboutBox::OKButtonClick);

    // Without a screen the position is left to the system. On an available area of 1920 by 1040 at
    // the origin the centres are (959, 519) and (176, 192), so the dialog moves to (783, 327).
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - rect().center());
    }
}

void TAboutBox::Label5Click() { opener_(QUrl(SoftwareUrl())); }
void TAboutBox::Label6Click() { opener_(QUrl(SatelliteServicesUrl())); }
void TAboutBox::Label7Click() { opener_(QUrl(ProductUrl())); }
void TAboutBox::Label8Click() { opener_(QUrl(SoftwareUrl())); }
// Hiding keeps the object and its position, and sets no dialog result.
void TAboutBox::OKButtonClick() { hide(); }

} // namespace tarnwick
