#include "monitor/options/PublicIp.h"
