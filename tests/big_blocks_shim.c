// Preloaded into a Python process by test_processes.py: counts the C library's blocks of at
// least BIG bytes (malloc, calloc, realloc, posix_memalign, aligned_alloc, memalign) whose
// innermost caller outside the C and C++ runtimes lies in the package (its core library or a
// module under LGSHIM_PACKAGE), keeping each such call site once with the backtrace of its
// first block. Forwards to glibc's own entry points, so that no lookup allocates.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef BIG
#define BIG (128 << 10) // bytes: the pool's pooled_from
#endif
#define DEPTH 24
#define SITES 256

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);

struct site {
  void *caller;
  size_t count, largest;
  int depth;
  void *frames[DEPTH];
  char during[96];
};

static struct site sites[SITES];
static int nsites, lost;
static int watching; // set by lgshim_watch: the process has loaded what it needs
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static __thread int busy __attribute__((tls_model("initial-exec")));
static char package[4096];
static char during[96]; // what the process is doing, from lgshim_during

static int runtime_library(const char *path) {
  const char *base = strrchr(path, '/');
  base = base ? base + 1 : path;
  return !strncmp(base, "libc.so", 7) || !strncmp(base, "libstdc++.so", 12) ||
         !strncmp(base, "libgcc_s.so", 11) || !strncmp(base, "libm.so", 7);
}

static int ours(const char *path) {
  return strstr(path, "libloopguard_core") ||
         (package[0] && !strncmp(path, package, strlen(package)));
}

static void note(size_t bytes) {
  if (bytes < BIG || !watching || busy)
    return;
  busy = 1;
  void *frames[DEPTH];
  int depth = backtrace(frames, DEPTH);
  Dl_info self, info;
  dladdr((void *)note, &self);
  for (int i = 0; i < depth; ++i) {
    if (!dladdr(frames[i], &info) || !info.dli_fname)
      break;
    if (!strcmp(info.dli_fname, self.dli_fname) || runtime_library(info.dli_fname))
      continue;
    if (ours(info.dli_fname)) {
      pthread_mutex_lock(&lock);
      int k = 0;
      while (k < nsites && sites[k].caller != frames[i])
        ++k;
      if (k == nsites && nsites < SITES) {
        sites[k].caller = frames[i];
        sites[k].depth = depth - i;
        memcpy(sites[k].frames, frames + i, (depth - i) * sizeof(void *));
        memcpy(sites[k].during, during, sizeof during);
        ++nsites;
      }
      if (k < nsites) {
        ++sites[k].count;
        if (bytes > sites[k].largest)
          sites[k].largest = bytes;
      } else {
        ++lost;
      }
      pthread_mutex_unlock(&lock);
    }
    break;
  }
  busy = 0;
}

void *malloc(size_t n) {
  note(n);
  return __libc_malloc(n);
}

void *calloc(size_t count, size_t size) {
  if (size && count <= (size_t)-1 / size)
    note(count * size);
  return __libc_calloc(count, size);
}

void *realloc(void *p, size_t n) {
  note(n);
  return __libc_realloc(p, n);
}

void *memalign(size_t alignment, size_t n) {
  note(n);
  return __libc_memalign(alignment, n);
}

void *aligned_alloc(size_t alignment, size_t n) {
  note(n);
  return __libc_memalign(alignment, n);
}

int posix_memalign(void **out, size_t alignment, size_t n) {
  if (alignment % sizeof(void *) || (alignment & (alignment - 1)))
    return 22; // EINVAL
  note(n);
  void *p = __libc_memalign(alignment, n);
  if (!p)
    return 12; // ENOMEM
  *out = p;
  return 0;
}

// Starts counting, with the package's folder (the unwinder's first use allocates: under busy).
void lgshim_watch(const char *folder) {
  snprintf(package, sizeof package, "%s/", folder);
  watching = 1;
}

// Names the work that follows, for the report.
void lgshim_during(const char *what) {
  pthread_mutex_lock(&lock);
  snprintf(during, sizeof during, "%s", what);
  pthread_mutex_unlock(&lock);
}

// Writes every site counted so far to `path`, one block per site: a line "site COUNT LARGEST
// DURING", then a line "FILE OFFSET SYMBOL" per frame, innermost first. Returns the number of
// sites.
int lgshim_report(const char *path) {
  busy = 1;
  pthread_mutex_lock(&lock);
  FILE *f = fopen(path, "w");
  for (int k = 0; f && k < nsites; ++k) {
    fprintf(f, "site %zu %zu %s\n", sites[k].count, sites[k].largest, sites[k].during);
    for (int i = 0; i < sites[k].depth; ++i) {
      Dl_info info;
      if (!dladdr(sites[k].frames[i], &info) || !info.dli_fname)
        continue;
      fprintf(f, "%s 0x%lx %s\n", info.dli_fname,
              (unsigned long)((char *)sites[k].frames[i] - (char *)info.dli_fbase),
              info.dli_sname ? info.dli_sname : "?");
    }
  }
  if (f && lost)
    fprintf(f, "lost %d\n", lost);
  if (f)
    fclose(f);
  int n = nsites;
  pthread_mutex_unlock(&lock);
  busy = 0;
  return n;
}

// With LGSHIM_PACKAGE set, counting starts at load and each process writes its sites to
// LGSHIM_REPORT.PID at exit (for a sweep over a whole test run).
__attribute__((constructor)) static void start(void) {
  const char *folder = getenv("LGSHIM_PACKAGE");
  if (folder)
    lgshim_watch(folder);
}

__attribute__((destructor)) static void finish(void) {
  const char *path = getenv("LGSHIM_REPORT");
  char own[4096];
  if (path && nsites) {
    snprintf(own, sizeof own, "%s.%d", path, (int)getpid());
    lgshim_report(own);
  }
}
