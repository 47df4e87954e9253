// The files of web/ compiled into the program: the main page, its script and style sheet, the demo
// page and the viewer page.
#pragma once

#include "http/embedded_files.h"

namespace corvana::server {

// The lookup of the files compiled into the program.
AssetLookup embedded_assets();

}  // namespace corvana::server
