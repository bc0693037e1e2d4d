// The desktop program is a program file of its own beside `tarnwick`: the program that shows
// windows is the only one that loads the windowing libraries.
#pragma once

#include <QString>
#include <optional>

namespace tarnwick {

// What both program files run without windows: the usage history ("history") and the monitor in
// a terminal (--headless). Nothing when the command line asks for the desktop program.
std::optional<int> RunWithoutWindows(int argc, char **argv);

// The desktop program's file beside the running program.
QString DesktopProgramFile();

// Replaces the running program with the desktop program, with the same arguments (the process,
// its id and its environment stay). Returns only when that fails, after saying why on standard
// error; the result is the exit status then.
int HandOverToDesktop(char **argv);

} // namespace tarnwick
