// (being written)
#include "vantad/scan/ws_discovery.h"
