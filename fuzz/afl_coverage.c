// Edge coverage for afl++ from the compiler's own instrumentation. afl++'s
// compiler plugins load only into the compilers they were made with, so the
// targets are compiled with -fsanitize-coverage=trace-pc instead: the
// compiler calls this at every basic block, and it counts the edge from the
// previous block in afl++'s map, as afl++'s own instrumentation does.
// afl++'s runtime (afl-compiler-rt.o) provides the map and the fork server,
// its driver the persistent loop around LLVMFuzzerTestOneInput.
//
// Compiled without coverage or sanitizers: it runs at every block.
#include <stdint.h>

extern uint8_t* __afl_area_ptr;
// Set by the linker: block addresses are taken from here, so that the same
// block has the same number in every run, whatever the load address.
extern char __executable_start;

enum { kMapMask = (1 << 16) - 1 };  // afl++'s default map of 64 KiB

static __thread uint32_t prev_block;

void __sanitizer_cov_trace_pc(void) {
  uintptr_t at = (uintptr_t)__builtin_return_address(0) - (uintptr_t)&__executable_start;
  uint32_t block = ((uint32_t)at * 2654435761u) >> 16;
  __afl_area_ptr[(block ^ prev_block) & kMapMask]++;
  prev_block = block >> 1;
}
