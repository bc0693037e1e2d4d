// The general error report of the desktop program: an error that escapes a handler is shown in a
// message box with its text, and the program goes on.
#pragma once

#include <QApplication>
#include <QString>
#include <functional>

namespace tarnwick {

// Shows the text of an error that escaped a handler: a modal message box, or the function
// installed by SetHandlerErrorReporter (tests).
void ReportHandlerError(const QString &text);
void SetHandlerErrorReporter(std::function<void(const QString &)> reporter);

// Runs a handler; an escaping exception goes to ReportHandlerError instead of through Qt's code.
void RunHandler(const std::function<void()> &handler);

// The application object: catches what still escapes an event handler of any part.
class TarnwickApplication : public QApplication {
    Q_OBJECT
public:
    TarnwickApplication(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
};

} // namespace tarnwick
