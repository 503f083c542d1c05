// (being written)
#include "vantad/scan/arp_frames.h"
