// What every REST route shares, by topic: resource references and their structured errors, artifact
// texts, caller headers and route times, the character budget of recall and search answers, and
// live events.
#pragma once
#include "api/routes/artifact_texts.h"
#include "api/routes/char_budget.h"
#include "api/routes/live_events.h"
#include "api/routes/request_context.h"
#include "api/routes/resource_refs.h"
