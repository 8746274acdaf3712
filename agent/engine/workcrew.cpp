/*
 * Keeps a fixed set of worker threads that are started once and reused for round after round of
 * the same work function. For each round the caller stores the stretch count, sets pending to the
 * number of workers and bumps a generation counter, all under one lock. It then wakes every
 * worker, runs stretch 0 itself and waits on the finished signal until pending reaches zero. Each
 * worker runs its own index if that index falls inside the round, and always checks in.
 * freeWorkCrew raises stop, wakes and joins the workers; splitIntoStretches and usableCores size
 * the rounds.
 */
#include "agent/engine/workcrew.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "runtime/log.h"

/* A thread takes at least this many blocks: below it, waking a thread
 * costs more than it saves. */
static const u32 MIN_STRETCH = 8;

// The generation counter lets a woken worker tell a new round from a spurious wakeup, and pending
// counts every worker, including those with no stretch in this round.
struct WorkCrew {
    CrewWork work;
    void *context;
    std::vector<std::thread> workers;  /* threads - 1 */
    std::mutex lock;
    std::condition_variable start, finished;
    u64 generation;                    /* one more for each round */
    u32 stretches;                     /* of this round */
    u32 pending;                       /* workers still at this round */
    bool stop;
};

static void workerLoop(WorkCrew *c, u32 index)
{
    // Starts at 0, the crew's first generation, so a new worker sleeps until the first round is
    // published.
    u64 seen = 0;
    for (;;) {
        u32 stretches;
        {
            std::unique_lock<std::mutex> hold(c->lock);
            c->start.wait(hold, [&] { return c->stop || c->generation != seen; });
            // Stop is tested before the generation, so a worker that finds both a new round and
            // stop returns without working.
            if (c->stop)
                return;
            seen = c->generation;
            stretches = c->stretches;
        }
        // Workers at or past the round's stretch count skip the work but still check in: with 4
        // threads and 2 stretches, worker 1 works while workers 2 and 3 only decrement pending.
        if (index < stretches)
            c->work(c->context, index);
        std::lock_guard<std::mutex> hold(c->lock);
        // The decrement is made under the lock, so the caller's wait predicate cannot miss it, and
        // only the last worker of the round signals.
        if (--c->pending == 0)
            c->finished.notify_one();
    }
}

void freeWorkCrew(WorkCrew *c)
{
    if (!c)
        return;
    {
        std::lock_guard<std::mutex> hold(c->lock);
        // Stop is set under the lock so that a worker between its predicate test and its wait
        // cannot miss it.
        c->stop = true;
    }
    c->start.notify_all();
    // The workers are joined before the delete because each of them keeps using c until it
    // returns.
    for (std::thread &t : c->workers)
        t.join();
    delete c;
}

// A thread count of 0 or 1 starts no workers; worker i gets index i, from 1 to threads - 1, while
// index 0 belongs to the caller.
int newWorkCrew(u32 threads, CrewWork work, void *context, const char *what, WorkCrew **out)
{
    *out = nullptr;
    WorkCrew *c = new (std::nothrow) WorkCrew();
    if (!c) {
        logMessage(0, "couldn't allocate instance of %s", "work crew");
        return 1;
    }
    c->work = work;
    c->context = context;
    c->generation = 0;
    c->stretches = 0;
    c->pending = 0;
    c->stop = false;
    /* The workers block every signal: the caller's thread takes them. */
    sigset_t all, old;
    sigfillset(&all);
    // The full mask is set on the calling thread only while the workers are created, so each new
    // thread inherits it; the old mask is restored on both the success and the failure path.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int failed = 0;
    try {
        for (u32 i = 1; i < threads; i++)
            c->workers.emplace_back(workerLoop, c, i);
    } catch (const std::system_error &x) {
        logMessage(0, "cannot start %s: %s", what, x.what());
        failed = 1;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (failed) {
        freeWorkCrew(c);
        return 1;
    }
    *out = c;
    return 0;
}

void runWorkCrew(WorkCrew *c, u32 stretches)
{
    if (stretches == 0)
        return;
    // Without workers, or with a single stretch, the caller runs index 0 alone and no lock is
    // taken; stretches beyond 0 then do not run, which is why a round may ask for at most the
    // crew's threads.
    if (c->workers.empty() || stretches == 1) {
        c->work(c->context, 0);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(c->lock);
        c->stretches = stretches;
        c->pending = (u32)c->workers.size();
        // The generation is bumped after the count is stored, and both happen under the lock, so a
        // woken worker always reads this round's count.
        c->generation++;
    }
    c->start.notify_all();
    c->work(c->context, 0);
    std::unique_lock<std::mutex> hold(c->lock);
    // The predicate is tested under the lock before sleeping, so a last worker that finished
    // before this wait is not missed.
    c->finished.wait(hold, [&] { return c->pending == 0; });
}

u32 usableCores(void)
{
    cpu_set_t set;
    int cpus = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cpus = CPU_COUNT(&set);
    // Both a failed affinity query and an empty set give 1, so callers can always start at least
    // the caller's own thread.
    return cpus > 0 ? (u32)cpus : 1;
}

u32 splitIntoStretches(u32 n, u32 threads, std::vector<u32> *bounds)
{
    bounds->clear();
    if (n == 0)
        return 0;
    // Number of stretches of at least MIN_STRETCH blocks, rounded up, capped at threads; 0 threads
    // is treated as 1. For 20 blocks and 4 threads: ceil(20/8) = 3, each = ceil(20/3) = 7, bounds
    // 0, 7, 14, 20, giving 3 stretches.
    u32 used = (n + MIN_STRETCH - 1) / MIN_STRETCH;
    if (used > threads)
        used = threads ? threads : 1;
    const u32 each = (n + used - 1) / used;
    for (u32 from = 0; from < n; from += each)
        bounds->push_back(from);
    bounds->push_back(n);
    // The count comes from the bounds actually pushed, not from used. For 100 blocks and 4
    // threads: used is 13, capped to 4, each is 25, bounds 0, 25, 50, 75, 100, giving 4.
    return (u32)bounds->size() - 1;
}
