// Stands in for a running program: sleeps the milliseconds of its first
// argument (60000 when there is none).
#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv) {
    Sleep(argc > 1 ? static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10)) : 60000);
    return 0;
}
