// The About box: product name and version, the maker, the libraries Tarnwick builds on, and
// links to the product's and the maker's web pages. Shown without blocking the other windows.
#pragma once

#include <QDialog>
#include <QUrl>
#include <functional>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tarnwick {

class TAboutBox : public QDialog {
    Q_OBJECT
public:
    // opener opens a web page (the shell's browser in the program, a recorder in tests).
    explicit TAboutBox(std::function<void(const QUrl &)> opener, QWidget *parent = nullptr);

    void Label5Click(); // legal notice: the maker's software page
    void Label6Click(); // satellite services page
    void Label7Click(); // product page
    void Label8Click(); // maker's software page
    void OKButtonClick();

    QLabel *Label1 = nullptr;
    QLabel *Label2 = nullptr;
    QLabel *Label3 = nullptr;
    QLabel *Label5 = nullptr;
    QLabel *Label6 = nullptr;
    QLabel *Label7 = nullptr;
    QLabel *Label8 = nullptr;
    QPlainTextEdit *Memo2 = nullptr;
    QWidget *Panel2 = nullptr;
    QPushButton *OKButton = nullptr;

private:
    std::function<void(const QUrl &)> opener_;
};

} // namespace tarnwick
