#include "monitor/core/AppStartup.h"
namespace tarnwick { int RunDesktop(int, char **) { return 1; } }
