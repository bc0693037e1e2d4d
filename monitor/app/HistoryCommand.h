// `tarnwick history`: the usage history in a terminal, as an aligned table, CSV or JSON.
#pragma once

namespace tarnwick {
// argv[1] is "history". Exit status 0, 1 when there is no history to read, 2 for a bad argument.
int RunHistoryCommand(int argc, char **argv);
}
