/*
 * A host program in C that loads the agent's library with dlopen and drives it in the usual
 * order, printing what each call gave ("name: result" lines) for the test to check.
 *   c_host LIBRARY agent     identity, start, server role, records, keys, probes, threads
 *   c_host LIBRARY zmq MS    start, the event-bus subscriber, then wait MS milliseconds
 *   c_host LIBRARY guard     records of chosen lengths, served on port 9101 by this program,
 *                            into buffers that end at an inaccessible page
 */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "include/vantad.h"

static int64_t (*devices_con_info)(char*, int64_t);
static int64_t (*force_retest)(int64_t);
static int64_t (*key_save)(const char*, const char*);
static char* (*key_read)(const char*);
static int64_t (*pelto_test)(const char*, int64_t, int64_t);
static void (*lib_init)(const char*);
static void (*lic_init)(int64_t, int64_t, const char*, const char*);
static void (*init_server)(void);
static void (*lic_set)(intptr_t);
static void (*cb_main)(void);
static void (*zmq_start)(void);
static void (*sleep_ms)(int32_t);

static int64_t (*devices_con_info_n)(char*, size_t, int64_t);

static void* must(void* lib, const char* name) {
  void* f = dlsym(lib, name);
  if (f == NULL) {
    printf("missing: %s\n", name);
    fflush(stdout);
    _exit(3);
  }
  return f;
}

static char buffer[1 << 20];

/* The guard mode's stand-in for the agent on port 9101: every request gets a body of
 * `reply_len` bytes of 'a'. */
static volatile size_t reply_len;

static void* serve_records(void* arg) {
  const int listener = (int)(intptr_t)arg;
  static char chunk[1 << 16];
  memset(chunk, 'a', sizeof chunk);
  for (;;) {
    const int c = accept(listener, NULL, NULL);
    if (c < 0) continue;
    char req[4096];
    size_t got = 0;
    while (got < sizeof req - 1) {
      const ssize_t n = read(c, req + got, sizeof req - 1 - got);
      if (n <= 0) break;
      got += (size_t)n;
      req[got] = '\0';
      if (strstr(req, "\r\n\r\n") != NULL) break;
    }
    const size_t len = reply_len;
    char head[256];
    const int hl =
        snprintf(head, sizeof head,
                 "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n", len);
    ssize_t w = write(c, head, (size_t)hl);
    for (size_t sent = 0; w > 0 && sent < len; sent += (size_t)w) {
      const size_t part = len - sent < sizeof chunk ? len - sent : sizeof chunk;
      w = write(c, chunk, part);
    }
    close(c);
  }
  return NULL;
}

/* `size` usable bytes that end right where an inaccessible page begins: a write past them
 * ends the process with SIGSEGV. */
static char* guarded(size_t size) {
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  const size_t span = (size + page - 1) / page * page;
  char* base = mmap(NULL, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED || mprotect(base + span, page, PROT_NONE) != 0) {
    printf("mmap failed\n");
    fflush(stdout);
    _exit(3);
  }
  return base + span - size;
}

static int all_a(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (s[i] != 'a') return 0;
  return 1;
}

static int guard_mode(void) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(9101);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, (struct sockaddr*)&a, sizeof a) != 0 || listen(listener, 16) != 0) {
    printf("listen failed\n");
    fflush(stdout);
    _exit(3);
  }
  pthread_t t;
  pthread_create(&t, NULL, serve_records, (void*)(intptr_t)listener);

  /* The documented bound of the unsized call: 1 MiB, its terminating zero included. */
  const size_t bound = 1048576;
  char* buf = guarded(bound);
  const size_t lengths[] = {bound - 1, bound, 2 * bound, 16};
  for (size_t i = 0; i < sizeof lengths / sizeof lengths[0]; ++i) {
    reply_len = lengths[i];
    memset(buf, 'x', 8);
    const int64_t rc = devices_con_info(buf, 1);
    const size_t got = strlen(buf);
    printf("unsized %zu: %lld %zu %s\n", lengths[i], (long long)rc, got,
           all_a(buf, got) ? "ok" : "bad");
  }

  /* The sized call: the length comes back, the text is cut to the buffer. */
  char* small = guarded(100);
  const size_t sized[] = {2 * bound, 99, 100, 5};
  for (size_t i = 0; i < sizeof sized / sizeof sized[0]; ++i) {
    reply_len = sized[i];
    const int64_t rc = devices_con_info_n(small, 100, 1);
    const size_t got = strlen(small);
    printf("sized %zu: %lld %zu %s\n", sized[i], (long long)rc, got,
           all_a(small, got) ? "ok" : "bad");
  }
  reply_len = 7;
  printf("sized_null: %lld\n", (long long)devices_con_info_n(NULL, 0, 1));
  char* one_byte = guarded(1);
  one_byte[0] = 'x';
  printf("sized_one: %lld [%s]\n", (long long)devices_con_info_n(one_byte, 1, 1), one_byte);
  /* A text as long as the record the caller was told of fits a buffer one byte larger. */
  reply_len = 2 * bound;
  char* big = guarded(2 * bound + 1);
  const int64_t n = devices_con_info_n(big, 2 * bound + 1, 1);
  printf("sized_retry: %lld %zu %s\n", (long long)n, strlen(big),
         all_a(big, strlen(big)) ? "ok" : "bad");
  close(listener);
  fflush(stdout);
  _exit(0);
}

static void* hammer(void* arg) {
  static char local[8][1 << 16];
  const int n = (int)(intptr_t)arg;
  for (int i = 0; i < 50; ++i) {
    devices_con_info(local[n], 500 + n);
    force_retest(500 + n);
    free(key_read("shared"));
    key_save("shared", "x");
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  /* Whole lines, one write each: the agent's threads log to the same file, and a block
     buffer would flush a long line in pieces with their lines between them. */
  static char out_buffer[1 << 20];
  setvbuf(stdout, out_buffer, _IOLBF, sizeof out_buffer);
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    printf("dlopen: %s\n", dlerror());
    return 3;
  }
  *(void**)&devices_con_info = must(lib, "DevicesConInfo");
  *(void**)&force_retest = must(lib, "DevicesConInfo_ForceRetest");
  *(void**)&key_save = must(lib, "VantadLib_KeySave");
  *(void**)&key_read = must(lib, "VantadLib_KeyRead");
  *(void**)&pelto_test = must(lib, "VantadLib_Pelto_Test_Connection");
  *(void**)&lib_init = must(lib, "VantadLib_Init");
  *(void**)&lic_init = must(lib, "VantadLib_LicInit");
  *(void**)&init_server = must(lib, "VantadLib_Init_Server");
  *(void**)&lic_set = must(lib, "VantadLib_LicSet");
  *(void**)&cb_main = must(lib, "teste_cb_main");
  *(void**)&zmq_start = must(lib, "Zmq_start");
  *(void**)&sleep_ms = must(lib, "SleepMs");
  *(void**)&devices_con_info_n = must(lib, "DevicesConInfoN");

  if (strcmp(argv[2], "guard") == 0) return guard_mode();

  /* Calls before the start have defined outcomes. */
  printf("early_keysave: %lld\n", (long long)key_save("k", "v"));
  char* v = key_read(NULL);
  printf("early_keyread: [%s]\n", v);
  free(v);
  printf("early_devicesconinfo: %lld [%s]\n", (long long)devices_con_info(buffer, 1), buffer);

  lic_init(4368, 2000, "100 002 000", "Loja Teste");
  lib_init(NULL);
  lib_init("/nonexistent/second/call/is/ignored.log");
  lic_set(0);
  cb_main();

  if (strcmp(argv[2], "zmq") == 0) {
    zmq_start();
    sleep_ms(argc > 3 ? atoi(argv[3]) : 3000);
    printf("done\n");
    fflush(stdout);
    _exit(0);
  }

  printf("keysave_before_server: %lld\n", (long long)key_save("k", "v"));
  printf("pelto_refused: %lld\n", (long long)pelto_test("127.0.0.1:1", 77, 0));
  printf("pelto_null: %lld\n", (long long)pelto_test(NULL, INT64_MIN, INT64_MAX));
  printf("devicesconinfo_null: %lld\n", (long long)devices_con_info(NULL, 1));
  sleep_ms(-5);

  init_server();
  init_server(); /* a second call does nothing */
  /* Wait (boundedly) for this process's own server on 9101. */
  for (int i = 0; i < 100; ++i) {
    devices_con_info(buffer, 77);
    if (buffer[0] != '\0') break;
    sleep_ms(200);
  }
  printf("devicesconinfo: %s\n", buffer);
  devices_con_info(buffer, INT64_MAX);
  printf("devicesconinfo_max: %s\n", buffer);
  printf("forceretest_known: %lld\n", (long long)force_retest(77));
  printf("forceretest_new: %lld\n", (long long)force_retest(88));

  /* The key store opens with the server role; wait for it. */
  int64_t saved = 1;
  for (int i = 0; i < 50 && saved != 0; ++i) {
    saved = key_save("chave", "valor");
    if (saved != 0) sleep_ms(100);
  }
  printf("keysave: %lld\n", (long long)saved);
  v = key_read("chave");
  printf("keyread: [%s]\n", v);
  free(v);
  v = key_read("missing");
  printf("keyread_missing: [%s]\n", v);
  free(v);
  size_t big_len = 3 * 1024 * 1024;
  char* big = malloc(big_len + 1);
  memset(big, 'a', big_len);
  big[big_len] = '\0';
  printf("keysave_big: %lld\n", (long long)key_save("big", big));
  v = key_read("big");
  printf("keyread_big: %zu\n", strlen(v));
  free(v);
  free(big);

  pthread_t threads[8];
  for (int i = 0; i < 8; ++i) pthread_create(&threads[i], NULL, hammer, (void*)(intptr_t)i);
  for (int i = 0; i < 8; ++i) pthread_join(threads[i], NULL);
  printf("threads: done\n");
  fflush(stdout);
  _exit(0);
}
