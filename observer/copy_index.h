// A child's index of the locks it got held at its fork: whether a lock may be one of them,
// answered in the lock path by one load, and which entries of the child's table are, in the slow
// path. Built once, at the child's report, before any other thread of the child exists; read only
// after, so its fields need no atomics. Entries are never taken out: the table's own entry says
// whether it is still followed.
#ifndef FORK_PROBE_COPY_INDEX_H
#define FORK_PROBE_COPY_INDEX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(hidden) // the observer's own, never the program's

enum {
    COPY_INDEX_MAX = 1024, // entries, as many as the table of copies holds
    COPY_SLOTS_BITS = 11,  // twice the entries: probes stay short
    COPY_FILTER_BITS = 15, // 32 bits an entry: about 3 % of other locks pass it when full
    COPY_SLOTS = 1 << COPY_SLOTS_BITS,
    COPY_FILTER_WORDS = (1 << COPY_FILTER_BITS) / 64
};

struct copy_index {
    uint64_t filter[COPY_FILTER_WORDS];
    const void* keys[COPY_SLOTS]; // NULL: a free slot
    unsigned short entry[COPY_SLOTS];
    int used;
};

static inline uint64_t copy_index_hash(const void* lock) {
    return ((uint64_t)(uintptr_t)lock >> 3) * 0x9e3779b97f4a7c15ULL;
}

// 0: the lock is none of the index's; 1: it may be (a lock of its own, or a hash's neighbour).
static inline int copy_index_may_hold(const struct copy_index* index, const void* lock) {
    unsigned bit = (unsigned)(copy_index_hash(lock) >> (64 - COPY_FILTER_BITS));
    return (int)(index->filter[bit / 64] >> (bit % 64)) & 1;
}

// Empty again; only an index that was used is written.
void copy_index_clear(struct copy_index* index);

// The table's entry for the lock; 0 when the index is full (or the lock is NULL).
int copy_index_add(struct copy_index* index, const void* lock, int entry);

// The entries added for the lock, in the order added: each call the next one from *cursor (0 at
// first), then -1.
int copy_index_next(const struct copy_index* index, const void* lock, unsigned* cursor);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
