#include "monitor/capture/SniffThread.h"
