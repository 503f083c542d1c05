// The installation identity as the suite's licence program leaves it on the machine: an INI
// file below the public data directory, which the agent only reads.
#pragma once

#include "qorlibs/ini.h"
#include "qorlibs/vanta_identity.h"

// The identity built into the agent, for a machine whose licence file cannot be read.
TQORLicense DefaultLicense();

// Reads "/.license/licinfo.QOR" below the public data directory. Never fails: a file that
// cannot be loaded gives the built-in identity (after a message on standard output); a file
// without the "licinfo" section gives an identity of zeros.
TQORLicense LicReadFromFile();

// The identity an already read file gives (section "licinfo"; missing keys are zeros).
TQORLicense LicFromIni(const qor::ini::File& file);
