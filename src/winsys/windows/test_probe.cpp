// A library that only the test programs' own folder holds: the DLL search test looks for it there.
extern "C" __declspec(dllexport) int vantrelTestProbe() { return 1; }
