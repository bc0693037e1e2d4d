#include "monitor/core/Headless.h"
namespace tarnwick { int RunHeadless(int, char **) { return 1; } }
