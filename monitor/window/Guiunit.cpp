#include "monitor/window/Guiunit.h"
