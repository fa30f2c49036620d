/*
 * Turns the processor's feature bits into a decision for the run: without MMX it ends with 2, and
 * without SSE it goes on with the SSE code off.
 */
#include "driver/cpu.h"

#include <cstdio>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

void cpuid(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(leaf, leaf, a, b, c, d);
    *eax = a;
    *ebx = b;
    *ecx = c;
    *edx = d;
#else
    (void)leaf;
    *eax = 0;
    *ebx = 0;
    *ecx = 0;
    *edx = CPU_EDX_MMX | CPU_EDX_SSE;
#endif
}

int32_t check_processor(report_sink* report, uint32_t edx, int32_t* sse_enabled) {
    // Tested first, so a refusal leaves *sse_enabled as the caller set it.
    if ((edx & CPU_EDX_MMX) == 0) {
        report_line(report, "Error: Your CPU doesn't support MMX. Stopping. \r");
        return 2;
    }
    *sse_enabled = 1;
    if ((edx & CPU_EDX_SSE) == 0) {
        report_line(report, "Your old CPU doesn't support SSE. SSE code disabled.\r");
        *sse_enabled = 0;
    }
    return 0;
}
