// A shared library that is no tunnel core: it has none of the core's symbols. Linked with
// "nodelete", as libraries with unique C++ symbols are, so it stays mapped once loaded.
extern "C" int veltrano_not_a_core() { return 1; }
