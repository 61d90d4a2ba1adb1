// The generated asset table, as the build writes it (embedded_assets.cpp in the build folder).
#pragma once

#include "app-config/app_config.h"

namespace app_config::detail {

[[nodiscard]] asset_set generated_assets();

}  // namespace app_config::detail
