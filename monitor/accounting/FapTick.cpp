#include "monitor/accounting/FapTick.h"
