// Progress and message reporting.
#pragma once

#include <cstdint>
#include <string_view>

namespace korva {

// The fill's width for a percentage: clamped to 0..100, times 530 / 100,
// never less than 1.
int fillWidth(int64_t percent);

void setProgress(int64_t percent, std::string_view status);
void messageBox(std::string_view title, std::string_view text, uintptr_t flags);

}  // namespace korva
