/*
 * A crew of threads that share a batch's work with the calling thread.
 *
 * The batch is cut into stretches (splitIntoStretches); a round runs
 * work(context, 0) on the calling thread and work(context, i) on worker i
 * for every other stretch, and returns once all of them are done.  (The
 * batch decoder cuts nothing: work i is its i-th decoder, which takes
 * blocks from a shared count.)  The batch encoder and the batch decoder
 * each keep one crew for as long as a pass or a restore runs.
 *
 *   WorkCrew *c;
 *   newWorkCrew(threads, work, context, "an encoding thread", &c);
 *   for each batch:  n = splitIntoStretches(blocks, threads, &bounds);
 *                    runWorkCrew(c, n);
 *   freeWorkCrew(c);
 *
 * The workers block every signal (the calling thread takes them) and must
 * never log.  Nothing may fork while they exist (the child would have none
 * of them).
 */
#ifndef AGENT_ENGINE_WORKCREW_H
#define AGENT_ENGINE_WORKCREW_H

#include <vector>

#include "runtime/types.h"

struct WorkCrew;
typedef void (*CrewWork)(void *context, u32 index);

/* threads - 1 workers (none for 1: the caller alone); what names one of
 * them in the line logged when it cannot be started.  0 on success. */
int newWorkCrew(u32 threads, CrewWork work, void *context, const char *what, WorkCrew **out);
/* Stops and joins the workers; null is ignored. */
void freeWorkCrew(WorkCrew *c);

/* Runs one round over stretches 0..stretches-1 (at most the crew's
 * threads) and returns when every one is done. */
void runWorkCrew(WorkCrew *c, u32 stretches);

/* The cores this process may run on (at least 1). */
u32 usableCores(void);

/* Cuts n blocks into at most threads stretches of at least a few blocks
 * each: stretch t is [bounds[t], bounds[t + 1]).  The number of
 * stretches (0 for no blocks). */
u32 splitIntoStretches(u32 n, u32 threads, std::vector<u32> *bounds);

#endif
