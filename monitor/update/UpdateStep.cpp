#include "monitor/update/UpdateStep.h"
