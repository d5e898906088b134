// A test build of winsqlite3.dll: it exports the names the installer probes
// for, and nothing behind them works. The complete build exports all three;
// the partial one only the first.
#include <stddef.h>

__declspec(dllexport) int sqlite3_serialize(void) { return 0; }

#ifdef KORVA_SQLITE_COMPLETE
__declspec(dllexport) int sqlite3_deserialize(void) { return 0; }
__declspec(dllexport) void* sqlite3_malloc64(unsigned long long size) {
    (void)size;
    return NULL;
}
#endif

__declspec(dllexport) int sqlite3_libversion_number(void) { return 3046000; }
