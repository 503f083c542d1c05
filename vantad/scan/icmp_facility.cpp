// (being written)
#include "vantad/scan/icmp_facility.h"
