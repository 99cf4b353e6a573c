/* A lock-free byte ring for exactly one producer thread and one consumer thread: the
 * real-time audio callback writes, the capture engine's drain reads. Writes are all or
 * nothing, so a block either arrives whole or not at all; a refused write counts one
 * overrun. Nothing here blocks, waits, allocates (after creation) or calls the system, so
 * the producer side is safe on a real-time thread.
 *
 * Thread rules: vorn_ring_write from the producer only, vorn_ring_read from the consumer
 * only, vorn_ring_overruns from any thread; create and destroy while neither side runs. */
#ifndef VORN_RING_H
#define VORN_RING_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vorn_ring vorn_ring;

/* A ring of `capacity` bytes, a power of two; null for 0, for any other capacity, or when
 * memory runs out (nothing is left allocated then). The storage is not cleared. */
vorn_ring* vorn_ring_create(size_t capacity);

/* Frees the ring; null does nothing. Neither side may use it afterwards. */
void vorn_ring_destroy(vorn_ring* ring);

/* Producer: copies `count` bytes in and returns `count`, or returns 0 and writes nothing
 * when they do not all fit (counting one overrun). 0 bytes return 0 and count nothing. */
size_t vorn_ring_write(vorn_ring* ring, const void* source, size_t count);

/* Consumer: copies up to `most` bytes out, oldest first, and returns how many. */
size_t vorn_ring_read(vorn_ring* ring, void* destination, size_t most);

/* The number of refused writes so far. Any thread; carries no ordering. */
uint64_t vorn_ring_overruns(const vorn_ring* ring);

#ifdef __cplusplus
}
#endif

#endif
