// A page added to the options dialog. The dialog keeps its pages in one list and drives each the
// same way: Load when it shows the settings, Validate before an acceptance writes anything (one
// refusal stops the acceptance), Accept after the dialog's own settings are written, in the
// list's order.
#pragma once

#include <QString>

namespace tarnwick {

class OptionsPage {
public:
    virtual ~OptionsPage() = default;

    // Shows what the settings file holds now.
    virtual void Load() = 0;
    // False refuses the acceptance: `refusal` says why, and the page has focused the box that
    // holds the value. Nothing is written.
    virtual bool Validate(QString * /*refusal*/) { return true; }
    // Takes the page's values into effect and saves its section. Throws IniWriteError when the
    // write is refused.
    virtual void Accept() = 0;
};

} // namespace tarnwick
