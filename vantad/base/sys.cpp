// Open-file limit and processor affinity.
#include "vantad/base/sys.h"

#include <dirent.h>
#include <sched.h>
#include <string.h>
#include <sys/resource.h>

#include <cstdlib>

#include "vantad/base/log.h"

void sys_limits() {
  struct rlimit rl {};
  rl.rlim_cur = 8192;
  rl.rlim_max = 8192;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
    vlog::Logln("Erro ao definir o limite de abertura de arquivos:", strerror(errno));
  unsigned long long cur = 0;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
    vlog::Logln("Erro ao obter o limite de abertura de arquivos atual:", strerror(errno));
  else
    cur = rl.rlim_cur;
  vlog::Logf("Limite de abertura de arquivos atual: {}\n", cur);
}

void ConfineToOneCpu() {
  cpu_set_t cur;
  CPU_ZERO(&cur);
  int cpu = 0;
  if (sched_getaffinity(0, sizeof cur, &cur) == 0) {
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &cur)) {
        cpu = i;
        break;
      }
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  // Threads already running (the log writer, say) are moved too; new ones inherit the mask.
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) {
      const int tid = std::atoi(e->d_name);
      if (tid > 0) sched_setaffinity(tid, sizeof one, &one);
    }
    closedir(d);
  }
  sched_setaffinity(0, sizeof one, &one);
}

unsigned UsableCpus() {
  cpu_set_t cur;
  CPU_ZERO(&cur);
  if (sched_getaffinity(0, sizeof cur, &cur) != 0) return 1;
  const int n = CPU_COUNT(&cur);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}
