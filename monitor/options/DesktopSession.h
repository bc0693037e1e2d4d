// The forms of the desktop program, created in their order and released in the reverse order
// once counting has stopped. Used by the program's start-up and by the tests of the start-up.
#pragma once

#include "monitor/options/Mainunit.h"

namespace tarnwick {

class TfrmGui;
class TfrmAutoUpdate;

class DesktopSession {
public:
    // Creates the options form (FormCreate loads the settings), then the monitor window, then
    // the update window, hidden, and wires them together. Nothing is shown yet.
    explicit DesktopSession(MainFormOptions options = {});
    ~DesktopSession(); // ShutDown()
    DesktopSession(const DesktopSession &) = delete;
    DesktopSession &operator=(const DesktopSession &) = delete;

    // The message loop is about to start: the options form, the main window, is shown.
    void ShowOptions();
    // Another start of the program asked this one to come to the front.
    void BringToFront();
    // Counting stops first; then the windows are released in the reverse order of their
    // creation, the options form last (its FormDestroy saves the level). Runs once.
    void ShutDown();

    TfrmMain *Main = nullptr;
    TfrmGui *Gui = nullptr;
    TfrmAutoUpdate *AutoUpdate = nullptr;
};

} // namespace tarnwick
