// The crash hook of the application that hands every error escaping a route to crash diagnostics.
#pragma once
#include "api/http/application.h"

namespace mnera {

// Reports the error with the context {"component": "mnera-engine", "route": path, "method"}; the
// report goes out only when the user opted in (see diagnostics.h).
CrashHook diagnostics_crash_hook();

}  // namespace mnera
