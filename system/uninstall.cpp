#include "system/uninstall.h"

namespace korva {

void uninstall() {}

}  // namespace korva
