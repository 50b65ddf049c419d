/* A pool of our own rather than OpenMP's runtime: a runtime that cannot
 * create a thread ends the process, and one whose parent ran a parallel
 * region before fork() leaves the child waiting on threads that no longer
 * exist. Here pthread_create() failing leaves fewer workers, a fork gives
 * the child an empty pool, and a worker with nothing to do sleeps. */
#include "worker_pool.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

/* Far beyond any machine's cores; the control list refuses more. */
enum { max_workers = 1024 };

/* A worker's wake and hand-back cost some microseconds, so a thread pays
 * only with this much work of its own (rough nanoseconds). */
static const double work_per_thread = 500e3;
/* Below this the main thread runs a phase itself: it ends well within the
 * interrupt latency, and no thread is woken. */
static const double inline_work = 20e6;
/* A task of this much work ends well within the interrupt latency. */
static const double inline_task_work = 5e6;
/* Interrupts are looked for this often while the workers run. */
static const long check_interval_ns = 100000000L;
/* Kernels keep little on the stack; a small stack keeps a pool of many
 * threads light under a limit on virtual memory. */
static const size_t worker_stack = (size_t) 1 << 20;

struct worker_pool {
    pthread_mutex_t lock;
    pthread_cond_t done;                 /* the last worker of a phase ended */
    pthread_cond_t wake[max_workers];    /* per worker: a phase for it */
    unsigned long round[max_workers];    /* phases handed to each worker */
    pthread_t thread[max_workers];
    int ready;                           /* lock and conditions initialised */
    pid_t owner;                         /* the process whose threads these are */
    int started;                         /* workers alive */
    int active;                          /* workers of the current phase still running */
    /* the current phase */
    idx count, next;
    int grain;
    pool_task task;
    void *context;
    int stop;
    int quit;                            /* workers must leave: the library unloads */
};

static worker_pool pool;
static int fork_handler_set = 0;

const int *pool_stop_flag(void)
{
    return &pool.stop;
}

/* The child of a fork has only the thread that forked: the workers, and any
 * lock they held, are the parent's. It starts again from nothing. */
static void forget_pool(void)
{
    memset(&pool, 0, sizeof pool);
}

static void init_pool(void)
{
    if (pool.ready && pool.owner == getpid())
        return;
    forget_pool();
    pthread_mutex_init(&pool.lock, NULL);
    pthread_cond_init(&pool.done, NULL);
    for (int i = 0; i < max_workers; i++)
        pthread_cond_init(&pool.wake[i], NULL);
    pool.owner = getpid();
    pool.ready = 1;
    if (!fork_handler_set && pthread_atfork(NULL, NULL, forget_pool) == 0)
        fork_handler_set = 1;
}

#ifdef VELMORA_PLANTED_RACE
/* Only tools/check-races.sh defines this: an unguarded counter that every
 * worker bumps, to show that the race check reports what it should. */
static long planted_race_counter;
#endif

static void take_tasks(int worker)
{
    const idx count = pool.count;
    const idx grain = pool.grain;
    for (;;) {
        if (__atomic_load_n(&pool.stop, __ATOMIC_RELAXED))
            return;
        const idx first = __atomic_fetch_add(&pool.next, grain, __ATOMIC_RELAXED);
        if (first >= count)
            return;
        const idx last = first + grain < count ? first + grain : count;
        for (idx k = first; k < last; k++)
            pool.task(pool.context, k, worker);
#ifdef VELMORA_PLANTED_RACE
        planted_race_counter++;
#endif
    }
}

static void *worker_main(void *arg)
{
    const int id = (int) (intptr_t) arg;
    unsigned long seen = 0;
    pthread_mutex_lock(&pool.lock);
    for (;;) {
        while (pool.round[id] == seen && !pool.quit)
            pthread_cond_wait(&pool.wake[id], &pool.lock);
        if (pool.quit)
            break;
        seen = pool.round[id];
        pthread_mutex_unlock(&pool.lock);
        take_tasks(id);
        pthread_mutex_lock(&pool.lock);
        if (--pool.active == 0)
            pthread_cond_signal(&pool.done);
    }
    pthread_mutex_unlock(&pool.lock);
    return NULL;
}

int pool_processors(void)
{
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    return cpus < 1 ? 1 : cpus > max_workers ? max_workers : (int) cpus;
}

int pool_prepare(int threads)
{
    init_pool();
    const int cpus = pool_processors();
    const int wanted = threads < 1 ? 1 : threads > cpus ? cpus : threads;
    if (pool.started >= wanted)
        return wanted;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, worker_stack);
    /* Joinable, so that an unloading library can wait until no worker runs
     * its code any more. */
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    while (pool.started < wanted) {
        const int id = pool.started;
        if (pthread_create(&pool.thread[id], &attr, worker_main, (void *) (intptr_t) id) != 0)
            break;
        pool.started++;
    }
    pthread_attr_destroy(&attr);
    return pool.started;
}

static long elapsed_ns(const struct timespec *since)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long) (now.tv_sec - since->tv_sec) * 1000000000L + (now.tv_nsec - since->tv_nsec);
}

/* With no worker to hand it to, a long phase still looks for an interrupt
 * between its tasks; nothing else runs, so R may unwind from here. */
static void run_inline(idx count, int watch, pool_task task, void *context)
{
    struct timespec last;
    clock_gettime(CLOCK_MONOTONIC, &last);
    for (idx k = 0; k < count; k++) {
        task(context, k, 0);
        /* the clock costs as much as a short task: read it every 64 */
        if (watch && (k & 63) == 63 && elapsed_ns(&last) > check_interval_ns) {
            R_CheckUserInterrupt();
            clock_gettime(CLOCK_MONOTONIC, &last);
        }
    }
}

/* Waits for the phase, looking for an interrupt at every timeout. */
static SEXP supervise(void *unused)
{
    (void) unused;
    pthread_mutex_lock(&pool.lock);
    while (pool.active > 0) {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += check_interval_ns;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        const int waited = pthread_cond_timedwait(&pool.done, &pool.lock, &until);
        if (waited == ETIMEDOUT && pool.active > 0) {
            pthread_mutex_unlock(&pool.lock);
            R_CheckUserInterrupt();
            pthread_mutex_lock(&pool.lock);
        }
    }
    pthread_mutex_unlock(&pool.lock);
    return R_NilValue;
}

/* On the way out of an interrupt (or of any error R raises meanwhile) the
 * workers stop at their next task or row, and are waited for before R
 * releases the tables they work in. */
static void stop_workers(void *unused, Rboolean jump)
{
    (void) unused;
    if (!jump)
        return;
    __atomic_store_n(&pool.stop, 1, __ATOMIC_RELAXED);
    pthread_mutex_lock(&pool.lock);
    while (pool.active > 0)
        pthread_cond_wait(&pool.done, &pool.lock);
    pthread_mutex_unlock(&pool.lock);
    __atomic_store_n(&pool.stop, 0, __ATOMIC_RELAXED);
}

static int team_size(int threads, idx count, double work)
{
    double paid = work / work_per_thread;
    int team = threads;
    if (paid < team)
        team = paid < 1 ? 1 : (int) paid;
    if (count < team)
        team = (int) count;
    return team;
}

void pool_run(int threads, idx count, int grain, double work, pool_task task,
              void *context)
{
    __atomic_store_n(&pool.stop, 0, __ATOMIC_RELAXED);
    if (count <= 0)
        return;
    if (threads < 1) {
        run_inline(count, 0, task, context);
        return;
    }
    int team = team_size(threads, count, work);
    /* One thread on many tasks stays on this thread, which looks for an
     * interrupt between them; a few long tasks go to a worker, so that the
     * interrupt does not wait for one of them to end. */
    if (team == 1 && (work < inline_work || work / (double) count < inline_task_work))
        team = 0;
    if (pool.owner != getpid() || team > pool.started)
        team = pool.owner == getpid() ? pool.started : 0;
    if (team == 0) {
        run_inline(count, work >= inline_work, task, context);
        return;
    }
    pthread_mutex_lock(&pool.lock);
    pool.count = count;
    pool.next = 0;
    pool.grain = grain < 1 ? 1 : grain;
    pool.task = task;
    pool.context = context;
    pool.stop = 0;
    pool.active = team;
    for (int i = 0; i < team; i++) {
        pool.round[i]++;
        pthread_cond_signal(&pool.wake[i]);
    }
    pthread_mutex_unlock(&pool.lock);

    SEXP token = PROTECT(R_MakeUnwindCont());
    R_UnwindProtect(supervise, NULL, stop_workers, NULL, token);
    UNPROTECT(1);
}

void pool_shutdown(void)
{
    if (!pool.ready || pool.owner != getpid())
        return;
    pthread_mutex_lock(&pool.lock);
    pool.quit = 1;
    for (int i = 0; i < pool.started; i++)
        pthread_cond_signal(&pool.wake[i]);
    pthread_mutex_unlock(&pool.lock);
    for (int i = 0; i < pool.started; i++)
        pthread_join(pool.thread[i], NULL);
    pthread_mutex_destroy(&pool.lock);
    pthread_cond_destroy(&pool.done);
    for (int i = 0; i < max_workers; i++)
        pthread_cond_destroy(&pool.wake[i]);
    forget_pool();
}

extern "C" SEXP C_pool_shutdown(void)
{
    pool_shutdown();
    return R_NilValue;
}
