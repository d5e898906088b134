#include "base/files/fileio.h"

namespace korva {

#ifdef KORVA_FAULT_SEAM
namespace seam {

namespace {
Observer* current = nullptr;
unsigned currentPhase = 0;
}  // namespace

void setObserver(Observer* observer) {
    current = observer;
    currentPhase = 0;
}
Observer* observer() { return current; }
void setPhase(unsigned phase) { currentPhase = phase; }
unsigned phase() { return currentPhase; }

}  // namespace seam

namespace fsio {

uint64_t filePosition(HANDLE file) {
    LARGE_INTEGER position{};
    LARGE_INTEGER none{};
    // Not a call of the file layer: it changes nothing, and the last error
    // the caller may read next is kept.
    DWORD code = GetLastError();
    bool known = SetFilePointerEx(file, none, &position, FILE_CURRENT) != 0;
    SetLastError(code);
    return known ? static_cast<uint64_t>(position.QuadPart) : 0;
}

}  // namespace fsio
#endif

}  // namespace korva
