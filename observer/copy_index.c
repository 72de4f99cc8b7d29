#include "copy_index.h"

#include <string.h>

static unsigned home_of(const void* lock) {
    return (unsigned)(copy_index_hash(lock) >> (64 - COPY_SLOTS_BITS));
}

void copy_index_clear(struct copy_index* index) {
    if (index->used > 0) {
        memset(index, 0, sizeof *index);
    }
}

int copy_index_add(struct copy_index* index, const void* lock, int entry) {
    if (lock == NULL || index->used >= COPY_INDEX_MAX) {
        return 0;
    }
    unsigned slot = home_of(lock);
    while (index->keys[slot] != NULL) {
        slot = (slot + 1) % COPY_SLOTS;
    }
    index->keys[slot] = lock;
    index->entry[slot] = (unsigned short)entry;
    ++index->used;
    unsigned bit = (unsigned)(copy_index_hash(lock) >> (64 - COPY_FILTER_BITS));
    index->filter[bit / 64] |= 1ULL << (bit % 64);
    return 1;
}

// Linear probing from the lock's home slot; the slots of one lock lie in the order they were
// added, and a free slot ends its run (none is ever freed).
int copy_index_next(const struct copy_index* index, const void* lock, unsigned* cursor) {
    unsigned home = home_of(lock);
    for (; *cursor < COPY_SLOTS; ++*cursor) {
        unsigned slot = (home + *cursor) % COPY_SLOTS;
        if (index->keys[slot] == NULL) {
            *cursor = COPY_SLOTS;
            return -1;
        }
        if (index->keys[slot] == lock) {
            ++*cursor;
            return index->entry[slot];
        }
    }
    return -1;
}
