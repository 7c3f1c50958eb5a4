// The runtime container and the engine's life, for sources that still reach both through one header.
#pragma once
#include "runtime/lifespan.h"
#include "runtime/runtime_services.h"
