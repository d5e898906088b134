// The uninstall mode.
#pragma once

namespace korva {

void uninstall();

}  // namespace korva
