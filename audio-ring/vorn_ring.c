/*
 * Moves bytes from one writing thread to one reading thread through a power-of-two buffer, without
 * locks. Two running byte counts drive it: their difference is the fill level, so full and empty
 * stay distinct with no byte kept spare, and a count is masked only to find a place in the buffer.
 * Each side reads its own count relaxed and the other's with acquire, copies, then stores its own
 * with release.
 */
#include "vorn_ring.h"

#include <stdalign.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

/* Each side's position sits on a cache line of its own, so the producer's stores do not
 * keep invalidating the line the consumer reads its own position from, and back. */
#define VORN_RING_LINE 64

struct vorn_ring {
  unsigned char* buffer;
  size_t capacity;
  size_t mask;
  alignas(VORN_RING_LINE) _Atomic uint64_t write_position; /* bytes ever written; producer */
  alignas(VORN_RING_LINE) _Atomic uint64_t read_position;  /* bytes ever read; consumer */
  alignas(VORN_RING_LINE) _Atomic uint64_t overruns;
};

vorn_ring* vorn_ring_create(size_t capacity) {
  if (capacity == 0 || (capacity & (capacity - 1)) != 0) return NULL;
  /* aligned_alloc wants a size that is a multiple of the alignment, so round up: 130 would become
     192. */
  size_t record = (sizeof(struct vorn_ring) + VORN_RING_LINE - 1) / VORN_RING_LINE * VORN_RING_LINE;
  vorn_ring* ring = aligned_alloc(VORN_RING_LINE, record);
  if (!ring) return NULL;
  memset(ring, 0, record);
  ring->buffer = malloc(capacity);
  if (!ring->buffer) {
    free(ring);
    return NULL;
  }
  ring->capacity = capacity;
  ring->mask = capacity - 1;
  atomic_init(&ring->write_position, 0);
  atomic_init(&ring->read_position, 0);
  atomic_init(&ring->overruns, 0);
  return ring;
}

void vorn_ring_destroy(vorn_ring* ring) {
  if (!ring) return;
  free(ring->buffer);
  free(ring);
}

size_t vorn_ring_write(vorn_ring* ring, const void* source, size_t count) {
  uint64_t w = atomic_load_explicit(&ring->write_position, memory_order_relaxed);
  uint64_t r = atomic_load_explicit(&ring->read_position, memory_order_acquire);
  /* With capacity 8, w = 13 and r = 7, six bytes are held and 7 + 8 - 13 = 2 are free. An outdated
     r only makes the space look smaller, so unread bytes are not overwritten. */
  uint64_t free_space = r + ring->capacity - w;
  if ((uint64_t)count > free_space) {
    atomic_fetch_add_explicit(&ring->overruns, 1, memory_order_relaxed);
    return 0;
  }
  if (count == 0) return 0;
  size_t offset = (size_t)(w & ring->mask);
  /* The part up to the buffer's end; the rest wraps to its start. With capacity 8, w = 13 and
     count 5, offset is 5, so 3 bytes go here and 2 at the front. */
  size_t first = ring->capacity - offset < count ? ring->capacity - offset : count;
  memcpy(ring->buffer + offset, source, first);
  if (first < count) memcpy(ring->buffer, (const unsigned char*)source + first, count - first);
  atomic_store_explicit(&ring->write_position, w + count, memory_order_release);
  return count;
}

size_t vorn_ring_read(vorn_ring* ring, void* destination, size_t most) {
  uint64_t r = atomic_load_explicit(&ring->read_position, memory_order_relaxed);
  uint64_t w = atomic_load_explicit(&ring->write_position, memory_order_acquire);
  uint64_t held = w - r;
  size_t n = held < (uint64_t)most ? (size_t)held : most;
  if (n == 0) return 0;
  size_t offset = (size_t)(r & ring->mask);
  size_t first = ring->capacity - offset < n ? ring->capacity - offset : n;
  memcpy(destination, ring->buffer + offset, first);
  if (first < n) memcpy((unsigned char*)destination + first, ring->buffer, n - first);
  /* Stored after both copies: once the producer sees the new count it may overwrite these bytes. */
  atomic_store_explicit(&ring->read_position, r + n, memory_order_release);
  return n;
}

uint64_t vorn_ring_overruns(const vorn_ring* ring) {
  return atomic_load_explicit(&((vorn_ring*)ring)->overruns, memory_order_relaxed);
}
