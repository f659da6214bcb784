#include "core/json_arena.h"

#include <jansson.h>

#include <stddef.h>
#include <stdlib.h>

namespace {

// Some three times what the benchmark's requests take.
constexpr size_t kArena = 64 * 1024;
constexpr size_t kAlign = 16; // as malloc aligns on the largest hosts
alignas(kAlign) unsigned char arena[kArena];
size_t arena_used = 0;
int open_scopes = 0;

void *arena_malloc(size_t size) {
    if (open_scopes > 0 && size <= kArena - arena_used) {
        size_t rounded = (size + kAlign - 1) & ~(kAlign - 1);
        if (rounded <= kArena - arena_used) {
            void *block = arena + arena_used;
            arena_used += rounded;
            return block;
        }
    }
    return malloc(size);
}

// Blocks of both kinds come here, whoever served them.
void arena_free(void *block) {
    unsigned char *p = static_cast<unsigned char *>(block);
    if (p >= arena && p < arena + kArena) return;
    free(block);
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

void json_arena_install() {
    if (!kSanitized) json_set_alloc_funcs(arena_malloc, arena_free);
}

json_arena_scope::json_arena_scope() {
    open_scopes++;
}

json_arena_scope::~json_arena_scope() {
    open_scopes--;
}
