// Sanitizer defaults of this test program.
//
// Asio decides per translation unit whether its handler memory comes from
// aligned_alloc or operator new, depending on whether a standard header was
// read before Asio's own; the units of this program differ, and Asio recycles
// handler memory between them. glibc's operator delete is free(), so the mix
// is harmless here, but AddressSanitizer reports it as a mismatch. Until the
// whole build makes one choice, that one check is off; every other check
// stays on.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }
