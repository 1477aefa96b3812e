// A shared library with none of a COM server's entry points, for kvora-regsvr's tests.
extern "C" int KvoraShellTestNothing() { return 0; }
