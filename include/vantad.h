/*
 * vantad as a library: the agent inside a host program, driven through these thirteen
 * functions. Integers are 64-bit signed unless said; texts are zero-terminated byte strings,
 * copied on entry (the host keeps its own memory); a NULL text is taken as the empty text.
 *
 * Usual order: VantadLib_LicInit, VantadLib_Init, optionally VantadLib_Init_Server, then any
 * of the operations. Every function may be called from any host thread, also at the same
 * time, except VantadLib_LicInit, which writes the identity without a lock and belongs before
 * the agent's tasks start. No function raises anything into the host; the agent's background
 * tasks run inside the host until it ends.
 */
#ifndef VANTAD_H
#define VANTAD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Writes the connection record of client `clienteid` as JSON text, with its terminating zero
 * byte, into `buffer`, as the agent serving on this machine's port 9101 answers it; an empty
 * text when no agent answers. The function does not know the buffer's size: it writes at most
 * 1048576 bytes (1 MiB), the terminating zero included, so a buffer of that size is always
 * enough; a record longer than that gives an empty text, as a failed fetch does (a record is a
 * few kilobytes; DevicesConInfoN reads any length). A NULL buffer is left alone. Always
 * returns 0.
 */
int64_t DevicesConInfo(char* buffer, int64_t clienteid);

/*
 * The same record into a buffer of `size` bytes: returns the text's length without the
 * terminating zero (0 when no agent answers) and, when `size` is above 0, writes the first
 * min(length, size - 1) bytes and a zero. A result of `size` or more means the text was cut:
 * call again with a buffer of at least the result plus one byte. A NULL buffer or a size of 0
 * writes nothing and only returns the length.
 */
int64_t DevicesConInfoN(char* buffer, size_t size, int64_t clienteid);

/*
 * Marks the client's connection for a new test at its next lookup: 0. A client not in this
 * process's table is looked up (loaded or created, which starts a detection): 0, or 1 when
 * that failed. It acts on this process's own table, always: in a host beside an agent that
 * serves this machine's port 9101 (the host in the client role, or without
 * VantadLib_Init_Server), the retest runs in the host's table, while DevicesConInfo reads the
 * serving agent's record, where it never shows. To have the serving agent retest a client,
 * ask it (its API) rather than this function.
 */
int64_t DevicesConInfo_ForceRetest(int64_t clienteid);

/*
 * Stores `value` under `key` in Redis: 0 stored, 1 not stored (also while Redis is not in use:
 * before VantadLib_Init_Server's server role, or when no Redis answered at its start).
 */
int64_t VantadLib_KeySave(const char* key, const char* value);

/*
 * The value stored under `key`, as a new text allocated with malloc: the host frees it with
 * free(). An empty text when Redis is not in use, the key is missing or the read fails.
 */
char* VantadLib_KeyRead(const char* key);

/*
 * Probes the video server at `address` ("host" or "host:port") for client `clienteid` and the
 * device id `devid` (0: any): 0 when it answers as that client's video server, 1 otherwise.
 * Waits at most five seconds.
 */
int64_t VantadLib_Pelto_Test_Connection(const char* address, int64_t clienteid, int64_t devid);

/*
 * Starts the agent: reads the settings ($VANTAD_SETTINGS, else /etc/vantad/vantad.ini),
 * creates its directories below the `root` setting (and, below a root that exists, the
 * var/qort/ they hang from), and logs to standard output and to `logpath` (empty or NULL:
 * "vantad.log" in the agent's log directory, /var/qort/log/ with the built-in settings).
 * Starts the log writer, the probe engine and the HTTP getter, so that every operation works
 * before VantadLib_Init_Server. Call it once: later calls do nothing. Operations called before
 * it run with the built-in settings and log to standard output only.
 *
 * The host is never ended for its settings: a value it cannot use (a sealing key that is not
 * 16 characters, a port out of range) gets that key's built-in default, and a file it cannot
 * read, or one that $VANTAD_SETTINGS names but that does not exist, gets all the built-in
 * defaults; each problem is one log line ("settings: ...; the built-in defaults apply"), the
 * file's reason in it, once the log is open. Only a log file that cannot be created ends the
 * host process, with status 1, after writing the reason and those lines to standard error
 * (with the defaults in place of a missing file, the log goes to /var/qort/log/, which a host
 * may not be allowed to write: give `logpath` then).
 */
void VantadLib_Init(const char* logpath);

/*
 * Sets the installation's identity: client id, device id (also its display number), display
 * text and client name.
 */
void VantadLib_LicInit(int64_t clienteid, int64_t devid, const char* idshowstr,
                       const char* clientenome);

/*
 * Starts the role decision in the background and returns at once: the server role opens the
 * stores, serves the HTTP API and scans the local networks; when an agent of this
 * installation already serves on this machine, this one stays its client. Does nothing before
 * VantadLib_Init, and nothing a second time.
 */
void VantadLib_Init_Server(void);

/* No effect. */
void VantadLib_LicSet(intptr_t x);

/* Writes one diagnostic line to standard output. */
void teste_cb_main(void);

/*
 * Starts the event-bus test subscriber (the `zmq_endpoint` setting) in the background; each
 * call starts another one.
 */
void Zmq_start(void);

/* Suspends the calling thread for `ms` milliseconds; zero or less returns at once. */
void SleepMs(int32_t ms);

#ifdef __cplusplus
}
#endif

#endif /* VANTAD_H */
