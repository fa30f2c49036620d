#ifndef ALIGNEX_DRIVER_CPU_H
#define ALIGNEX_DRIVER_CPU_H

#include <cstdint>

#include "core/report.h"

constexpr uint32_t CPU_EDX_MMX = 1u << 23;
constexpr uint32_t CPU_EDX_SSE = 1u << 25;

// Processor identification with `leaf` as leaf and sub-leaf. Off x86 there is no such
// instruction; it then reports MMX and SSE, since the portable paths stand in for both.
void cpuid(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);

// Checks the leaf-1 EDX bits and prints the processor messages. Returns 0 and sets
// *sse_enabled, or 2 when MMX is missing.
int32_t check_processor(report_sink* report, uint32_t edx, int32_t* sse_enabled);

#endif
