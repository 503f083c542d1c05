/*
 * A host program in C that loads the agent's library with dlopen and drives it in the usual
 * order, printing what each call gave ("name: result" lines) for the test to check.
 *   c_host LIBRARY agent     identity, start, server role, records, keys, probes, threads
 *   c_host LIBRARY zmq MS    start, the event-bus subscriber, then wait MS milliseconds
 */
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
