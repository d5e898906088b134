// Stands in for a running program: sleeps the milliseconds of its first
// argument (60000 when there is none). With a second argument "desktop" it
// first joins the session's desktop, which Wine keeps (its explorer.exe)
// for as long as a process of the desktop lives.
#include <windows.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[2], "desktop") == 0) {
        GetDesktopWindow();
    }
    Sleep(argc > 1 ? static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10)) : 60000);
    return 0;
}
