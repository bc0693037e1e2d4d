// The application object of the GoogleTest programs of this folder (the Qt Test ones make their
// own), and a fresh program directory for each test.
#pragma once

#include <QString>
#include <QTemporaryDir>

namespace tarnwick::test {

void EnsureApplication();

// Makes a temporary directory the program directory for its lifetime.
class ProgramDirScope {
public:
    ProgramDirScope();
    ~ProgramDirScope();
    QString Path(const QString &name) const;
    QTemporaryDir Dir;
};

} // namespace tarnwick::test
