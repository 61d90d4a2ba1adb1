#pragma once
// The header moved to app/shell/; this path stays only until the command dispatcher includes the new one.
#include "app/shell/models_status.h"
