// (being written)
#include "vantad/scan/host_names.h"
