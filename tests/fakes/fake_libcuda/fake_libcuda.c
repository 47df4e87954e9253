/* A stand-in for the NVIDIA driver library: the five driver functions the GPU probe uses. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
/* The C runtime keeps its own copy of the environment from the start of the process; the tests set
   their knobs in the process's environment, which only the system's call reads. */
static const char* knob(const char* name) {
  static char value[4][1024];
  static int next = 0;
  char* out = value[next++ % 4];
  const DWORD n = GetEnvironmentVariableA(name, out, sizeof value[0]);
  return n == 0 || n >= sizeof value[0] ? NULL : out;
}
#define getenv knob
#endif

static long long env_or(const char* name, long long fallback) {
  const char* v = getenv(name);
  return v != NULL && *v != '\0' ? strtoll(v, NULL, 10) : fallback;
}

static void record(const char* call) {
  const char* path = getenv("FAKE_CUDA_CALLS");
  if (path == NULL || *path == '\0') return;
  FILE* f = fopen(path, "a");
  if (f == NULL) return;
  fprintf(f, "%s\n", call);
  fclose(f);
}

int cuInit(unsigned int flags) {
  record(flags == 0 ? "cuInit" : "cuInit(flags)");
  return (int)env_or("FAKE_CUDA_INIT", 0);
}

int cuDriverGetVersion(int* version) {
  record("cuDriverGetVersion");
  const char* v = getenv("FAKE_CUDA_VERSION");
  if (v == NULL || strcmp(v, "unwritten") != 0) *version = (int)env_or("FAKE_CUDA_VERSION", 12040);
  return (int)env_or("FAKE_CUDA_VERSION_STATUS", 0);
}

int cuDeviceGetCount(int* count) {
  record("cuDeviceGetCount");
  *count = (int)env_or("FAKE_CUDA_COUNT", 1);
  return (int)env_or("FAKE_CUDA_COUNT_STATUS", 0);
}

int cuDeviceGet(int* device, int ordinal) {
  record(ordinal == 0 ? "cuDeviceGet(0)" : "cuDeviceGet(other)");
  *device = 7;
  return (int)env_or("FAKE_CUDA_GET_STATUS", 0);
}

#ifndef FAKE_CUDA_WITHOUT_TOTAL_MEM
int cuDeviceTotalMem_v2(size_t* bytes, int device) {
  record(device == 7 ? "cuDeviceTotalMem_v2" : "cuDeviceTotalMem_v2(wrong device)");
  *bytes = (size_t)env_or("FAKE_CUDA_MEM", 8LL << 30);
  return (int)env_or("FAKE_CUDA_MEM_STATUS", 0);
}
#endif
