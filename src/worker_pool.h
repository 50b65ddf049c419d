/* The worker threads of the fit: a small pool of our own over POSIX threads.
 *
 * The main thread hands a phase of independent tasks to the pool and, while
 * the workers run it, waits on a timed condition and looks for a user
 * interrupt every tenth of a second; an interrupt stops the workers at their
 * next task (long kernels watch the flag of pool_stop_flag() at every row)
 * before R unwinds. Idle workers sleep on a condition variable and never
 * spin. A process forked from one that has a pool starts with none and
 * builds its own, since the parent's threads do not exist in the child.
 */
#ifndef VELMORA_WORKER_POOL_H
#define VELMORA_WORKER_POOL_H

#include "hmm_kernels.h"

/* One task: k is its index in the phase, worker the index of the thread
 * that runs it (0 .. team - 1), which owns its scratch. */
typedef void (*pool_task)(void *context, idx k, int worker);

/* Runs tasks 0 .. count - 1, handed out grain at a time, on at most
 * `threads` threads; `work` is the phase's cost in rough nanoseconds, which
 * decides how many threads can pay and whether the main thread runs the
 * phase alone; threads 0 runs every task on the calling thread without
 * looking for an interrupt. Leaves by R's long jump on a user interrupt,
 * after every worker has let go of the tables. */
void pool_run(int threads, idx count, int grain, double work, pool_task task,
              void *context);

/* Starts up to `threads` worker threads (kept for later calls) and returns
 * how many of them the fit may use: fewer when the system refuses to create
 * more, and never more than the processors online. */
int pool_prepare(int threads);

/* The processors online, at least 1: the most threads a fit uses. */
int pool_processors(void);

/* Stops and joins every worker, leaving an empty pool: the library's code
 * must not be running on any thread when R unloads it. */
void pool_shutdown(void);

/* The flag the long kernels watch: nonzero once the phase must stop. */
const int *pool_stop_flag(void);

#endif
