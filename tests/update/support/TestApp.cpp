/*
 * Makes an offscreen QApplication unless an application object exists already, and ties the
 * program directory to the life of a ProgramDirScope.
 */
#include "support/TestApp.h"

#include "monitor/core/Core.h"

#include <QApplication>

namespace tarnwick::test {

void EnsureApplication()
{
    if (QCoreApplication::instance()) return;
    // QApplication keeps references to these, so they must outlive it.
    static int argc = 1;
    static char name[] = "tarnwick-test";
    static char *argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    new QApplication(argc, argv);
}

ProgramDirScope::ProgramDirScope() { SetProgramDirectory(Dir.path()); }
ProgramDirScope::~ProgramDirScope() { SetProgramDirectory(QString()); }
QString ProgramDirScope::Path(const QString &name) const { return Dir.filePath(name); }

} // namespace tarnwick::test
